// OSC 7501: a program's report of what it is doing, or its question which
// states the terminal understands. The report is checked whole here and
// handed on as its raw text; readers pick fields out again with lastValue.
#include <array>

#include "lib/base64.h"
#include "lib/log.h"
#include "lib/safe_utf8.h"
#include "stream/osc/parsers.h"

namespace terminal::osc {

namespace encoding {
// Bridges the byte spans that decoding yields to the library check, which wants characters.
bool isSafeUtf8(std::span<const uint8_t> bytes) {
    return lib::isSafeUtf8({reinterpret_cast<const char *>(bytes.data()), bytes.size()});
}
} // namespace encoding

namespace parsers::program_status {

namespace {

using lib::Error;

constexpr std::string_view kScope = "osc_program_status";
constexpr size_t kMaxPayload = 4087;
constexpr size_t kMaxKey = 16;
// Eight segments of 32 bytes with seven slashes would take 263 bytes, so this total cuts in before
// the two segment limits can both be reached.
constexpr size_t kMaxId = 128;
constexpr size_t kMaxIdSegments = 8;
constexpr size_t kMaxIdSegment = 32;
constexpr size_t kMaxApp = 32;
constexpr size_t kMaxTitleSent = 256;
// Base64 carries 3 bytes in 4 characters: 2048 bytes need 683 groups, which is 2732 characters. In
// the same way 256 title characters carry 192 bytes.
constexpr size_t kMaxMsgSent = 2732;
constexpr size_t kMaxDecoded = 2048;
constexpr size_t kMaxTitleDecoded = 192;

// check turns the index of the matching name into a State by a cast, so this order must stay in
// step with that enum.
constexpr std::array<std::string_view, 6> kStates = {"idle",    "working", "done",
                                                     "blocked", "error",   "clear"};

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Returns a view into the same text; a string of nothing but spaces becomes empty.
std::string_view trim(std::string_view s) {
    while (!s.empty() && isSpace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back()))
        s.remove_suffix(1);
    return s;
}

// A filter on single bytes only: it lets through both the "+/" and the "-_" alphabets and says
// nothing about padding or length. Whether a title or message really decodes is settled in
// checkText.
bool isBase64SetByte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == ',' || c == '-' || c == '.' || c == '/' || c == '=' || c == '_';
}

bool isIdByte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.' || c == '_';
}

// Calls `each(key, value)` with the trimmed key and value of every item
// that has "="; stops at the first error it returns.
template <class Each> lib::Status forEachItem(std::string_view text, Each &&each) {
    while (true) {
        // With no colon left, substr takes the whole rest, and the test below ends the walk after
        // that last item.
        const size_t colon = text.find(':');
        const std::string_view item = text.substr(0, colon);
        // Only the first "=" splits, so base64 padding stays in the value: "a=1::msg=QQ==" visits
        // (a, 1) and (msg, QQ==), while the empty item between the colons is skipped.
        const size_t eq = item.find('=');
        if (eq != std::string_view::npos) {
            if (auto s = each(trim(item.substr(0, eq)), trim(item.substr(eq + 1))); !s) return s;
        }
        if (colon == std::string_view::npos) return {};
        text.remove_prefix(colon + 1);
    }
}

// Accepts one to eight segments joined by "/", each of 1 to 32 id bytes. An empty id, a leading or
// trailing slash and a doubled slash all produce an empty segment and so fail with InvalidId.
lib::Status checkId(std::string_view id) {
    if (id.size() > kMaxId) return Error::TooLong;
    size_t segments = 0;
    while (true) {
        const size_t slash = id.find('/');
        const std::string_view segment = id.substr(0, slash);
        // Counted before the segment is looked at, so a ninth segment is TooLong whatever it
        // holds.
        if (++segments > kMaxIdSegments || segment.size() > kMaxIdSegment) return Error::TooLong;
        if (segment.empty()) return Error::InvalidId;
        for (char c : segment)
            if (!isIdByte(c)) return Error::InvalidId;
        if (slash == std::string_view::npos) return {};
        id.remove_prefix(slash + 1);
    }
}

// Decodes only to prove that the text is valid; the bytes are thrown away, and readFields decodes
// again into the caller's buffers.
lib::Status checkText(std::string_view value) {
    const std::span<const uint8_t> in(reinterpret_cast<const uint8_t *>(value.data()),
                                      value.size());
    auto size = lib::base64::decodedSize(in);
    if (!size) return Error::InvalidText;
    // Must come before decoding, since scratch holds just this much. The limit on sent characters
    // does not cover it: 2732 characters without padding decode to 2049 bytes.
    if (*size > kMaxDecoded) return Error::TooLong;
    std::array<uint8_t, kMaxDecoded> scratch;
    auto decoded = lib::base64::decode(in, scratch);
    if (!decoded) return Error::InvalidText;
    if (!encoding::isSafeUtf8({scratch.data(), *decoded})) return Error::InvalidText;
    return {};
}

// Runs one pass per rule, so the error reported follows the order of the rules, not of the items:
// "state=nope:id=" yields InvalidId. The passes over lengths and ids see every duplicate, while
// the decoding and the state test look only at the value lastValue picks. `state` is written only
// on success.
lib::Status check(std::string_view text, State &state) {
    auto lengths = [&](std::string_view key, std::string_view) -> lib::Status {
        if (key.size() > kMaxKey) return Error::TooLong;
        return {};
    };
    if (auto s = forEachItem(text, lengths); !s) return s;
    auto ids = [&](std::string_view key, std::string_view value) -> lib::Status {
        if (key == "id") return checkId(value);
        return {};
    };
    if (auto s = forEachItem(text, ids); !s) return s;
    auto bounded = [&](std::string_view name, size_t max) {
        // Copies name and max, because the returned lambda is called after bounded's own
        // parameters are gone.
        return [name, max](std::string_view key, std::string_view value) -> lib::Status {
            if (key == name && value.size() > max) return Error::TooLong;
            return {};
        };
    };
    if (auto s = forEachItem(text, bounded("app", kMaxApp)); !s) return s;
    if (auto s = forEachItem(text, bounded("title", kMaxTitleSent)); !s) return s;
    if (auto s = forEachItem(text, bounded("msg", kMaxMsgSent)); !s) return s;
    if (auto title = lastValue(text, "title")) {
        if (auto s = checkText(*title); !s) return s;
        // The decoded size follows from the length alone.
        auto size = lib::base64::decodedSize(
            {reinterpret_cast<const uint8_t *>(title->data()), title->size()});
        // Reading size without a test is fine here: checkText has just computed it from the same
        // bytes and would have returned on failure.
        if (*size > kMaxTitleDecoded) return Error::TooLong;
    }
    if (auto msg = lastValue(text, "msg")) {
        if (auto s = checkText(*msg); !s) return s;
    }
    auto chosen = lastValue(text, "state");
    // The state is the one field a report must have.
    if (!chosen) return Error::InvalidState;
    for (size_t i = 0; i < kStates.size(); ++i) {
        if (*chosen == kStates[i]) {
            state = State(i);
            return {};
        }
    }
    return Error::InvalidState;
}

} // namespace

// The last value made only of base64-set bytes wins, so "state=done:state=!" still gives "done".
// An empty value counts as present; nullopt means no item qualified. The view points into `text`
// and lives no longer than it.
std::optional<std::string_view> lastValue(std::string_view text, std::string_view key) {
    std::optional<std::string_view> result;
    (void)forEachItem(text, [&](std::string_view k, std::string_view value) -> lib::Status {
        // Returning success just moves on to the next item, which keeps whatever was found before.
        if (k != key) return {};
        for (char c : value)
            if (!isBase64SetByte(c)) return {};
        result = value;
        return {};
    });
    return result;
}

namespace {

bool isFieldByte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == ',' || c == '-' || c == '.' || c == '/' || c == '=' || c == '_';
}

bool isAppByte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.' || c == '_';
}

// The last acceptable value of `key`: keys as written, values trimmed and
// made only of field bytes.
std::string_view fieldValue(std::string_view text, std::string_view key) {
    // Missing and empty values look the same to the caller: both are an empty view.
    std::string_view result;
    while (true) {
        const size_t colon = text.find(':');
        const std::string_view entry = text.substr(0, colon);
        const size_t eq = entry.find('=');
        // The key is compared untrimmed, unlike in lastValue: in "state=done: id=x" the second key
        // is " id" and does not match "id".
        if (eq != std::string_view::npos && entry.substr(0, eq) == key) {
            const std::string_view value = trim(entry.substr(eq + 1));
            bool ok = true;
            for (char c : value)
                ok = ok && isFieldByte(c);
            if (ok) result = value;
        }
        if (colon == std::string_view::npos) return result;
        text.remove_prefix(colon + 1);
    }
}

// Decodes the chosen value of `key` into `out`, bounded by its size.
std::span<const uint8_t> decodeInto(std::string_view text, std::string_view key,
                                    std::span<uint8_t> out) {
    const auto value = lastValue(text, key);
    if (!value) return {};
    auto n =
        lib::base64::decode({reinterpret_cast<const uint8_t *>(value->data()), value->size()}, out);
    if (!n) return {};
    // The result is a view of `out`, so that buffer must outlive it.
    return out.first(*n);
}

} // namespace

// Never reports an error: a title or message that is absent or does not decode comes out empty,
// and other unusable fields fall back to a default or an empty value.
Fields readFields(std::string_view text, State state, std::span<uint8_t, kTitleBytes> title,
                  std::span<uint8_t, kMessageBytes> message) {
    Fields f;
    f.state = state;
    f.title = decodeInto(text, "title", title);
    f.message = decodeInto(text, "msg", message);
    // A kind is read only for a blocked report, and an unknown word maps to none.
    if (state == State::blocked) {
        const std::string_view kind = fieldValue(text, "kind");
        f.kind = kind == "permission" ? ReportKind::permission
                 : kind == "question" ? ReportKind::question
                 : kind == "auth"     ? ReportKind::auth
                                      : ReportKind::none;
    }
    if (state == State::working || state == State::blocked) {
        const std::string_view progress = fieldValue(text, "progress");
        unsigned v = 0;
        bool ok = !progress.empty();
        for (char c : progress) {
            // Testing v before the multiplication keeps it from overflowing: v is at most 100
            // here, so it can reach 1009 at most. "2500" stops at its last digit, when v is 250;
            // "250" runs to the end and is refused by the final range test.
            if (c < '0' || c > '9' || v > 100) {
                ok = false;
                break;
            }
            v = v * 10 + unsigned(c - '0');
        }
        if (ok && v <= 100) f.progress = uint8_t(v);
    }
    f.id = fieldValue(text, "id");
    const std::string_view app = fieldValue(text, "app");
    bool app_ok = true;
    for (char c : app)
        app_ok = app_ok && isAppByte(c);
    // isAppByte is narrower than the field set, so "a/b" gets through fieldValue but is dropped
    // here as a whole.
    if (app_ok) f.app = app;
    return f;
}

// Nothing is stored in p.command until the payload has been accepted, so a rejected report leaves
// no half-filled fields from here.
osc::Command *parse(Parser &p, Terminated terminator) {
    if (!p.capturing()) return p.reject();
    const std::span<const uint8_t> payload = p.payload();
    if (payload.size() > kMaxPayload) {
        log::emit(log::Level::warn, kScope, [&](log::Message &m) {
            m.text("OSC 7501 sequence too long len=").number(payload.size());
        });
        return p.reject();
    }
    auto &c = p.command.program_status;
    const std::string_view text(reinterpret_cast<const char *>(payload.data()), payload.size());
    // Only the bare question mark is a query; " ?" goes on to check and fails for want of a state.
    if (text == "?") {
        p.command.kind = Kind::program_status;
        c.variant = Variant::query;
        c.terminator = terminatorOf(terminator);
        c.text = emptyBytes();
        return &p.command;
    }
    State state = State::clear;
    if (auto s = check(text, state); !s) {
        log::emit(log::Level::warn, kScope, [&](log::Message &m) {
            m.text("invalid OSC 7501 report err=").text("error.").text(lib::errorName(s.error()));
        });
        return p.reject();
    }
    p.command.kind = Kind::program_status;
    c.variant = Variant::report;
    c.text = Bytes{payload.data(), payload.size()};
    c.state = state;
    c.terminator = terminatorOf(terminator);
    return &p.command;
}

} // namespace parsers::program_status

} // namespace terminal::osc
