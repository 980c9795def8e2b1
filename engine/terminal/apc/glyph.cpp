/*
 * Answers glyph protocol requests: split cuts the collected bytes into a request, execute::command
 * applies it to the glossary, and writeReply formats the answer. The glossary is an array of
 * entries in insertion order beside an open-addressing hash index, whose slots hold an entry's
 * position plus one, with 0 for empty. Adding takes two steps, ensureUnusedCapacity and then
 * putAssumeCapacity, so that the second has nothing left to allocate. Option values are views into
 * the request's bytes and must not outlive them.
 */
#include "terminal/apc/glyph.h"

#include <cstring>

#include "lib/writer.h"

namespace terminal::apc::glyph {

// ---------------------------------------------------------------- glossary

void Glossary::Entry::freeArrays(const lib::allocator::Allocator &alloc) {
    // freeArray needs the element counts, so they are reset only afterwards. With pointers and
    // counts cleared, a second call does nothing.
    if (contour_ends) alloc.freeArray(contour_ends, contour_count);
    if (points) alloc.freeArray(points, point_count);
    contour_ends = nullptr;
    points = nullptr;
    contour_count = 0;
    point_count = 0;
}

namespace {
// The multiplier is odd, so neighbouring code points do not collide in the low bits that the mask
// keeps: with 32 slots, 32 consecutive code points get 32 different home slots.
size_t hashOf(uint32_t cp) { return size_t(cp) * 0x9E3779B1u; }
} // namespace

// The slot that holds `codepoint`, or the empty slot where it would go.
size_t Glossary::slotOf(uint32_t codepoint) const {
    // Masking works because the capacity is a power of two (16, then doubled). The probe must meet
    // an empty slot to end for an absent code point, which the half-full bound guarantees.
    const size_t mask = index_cap_ - 1;
    size_t slot = hashOf(codepoint) & mask;
    while (index_[slot] != 0 && entries_[index_[slot] - 1].codepoint != codepoint)
        slot = (slot + 1) & mask;
    return slot;
}

const Glossary::Entry *Glossary::get(uint32_t codepoint) const {
    // An empty glossary may have no index yet, so slotOf must not run on it.
    if (len_ == 0) return nullptr;
    const uint32_t at = index_[slotOf(codepoint)];
    return at == 0 ? nullptr : &entries_[at - 1];
}

// Needs distinct code points in entries_ and an index with room for them. Earlier entries are
// already in place when slotOf compares against them.
void Glossary::rebuildIndex() {
    std::memset(index_, 0, index_cap_ * sizeof(uint32_t));
    for (size_t i = 0; i < len_; ++i)
        index_[slotOf(entries_[i].codepoint)] = uint32_t(i + 1);
}

lib::Status Glossary::ensureUnusedCapacity(const lib::allocator::Allocator &alloc, size_t n) {
    if (cap_ - len_ >= n) return {};
    size_t need = len_ + n;
    // The first test catches wrap-around of the sum; the second keeps positions well inside the
    // 32-bit index values.
    if (need < len_ || need > (size_t{1} << 30)) return lib::Error::OutOfMemory;
    // Grows by half plus 8. From empty with n = 1 this gives 9 places, and the index doubles from
    // 16 to 32 because 16 is less than 18.
    size_t new_cap = need + need / 2 + 8;
    // The index stays at most half full, so probes stay short.
    size_t new_index_cap = 16;
    while (new_index_cap < new_cap * 2)
        new_index_cap *= 2;
    // Both new arrays are obtained before anything old is freed, so a failure leaves the glossary
    // as it was.
    Entry *fresh = alloc.allocArray<Entry>(new_cap);
    if (!fresh) return lib::Error::OutOfMemory;
    uint32_t *fresh_index = alloc.allocArray<uint32_t>(new_index_cap);
    if (!fresh_index) {
        alloc.freeArray(fresh, new_cap);
        return lib::Error::OutOfMemory;
    }
    // The byte copy moves ownership of each entry's contour and point arrays. That is why the old
    // entry array is freed below without calling freeArrays on its entries.
    if (len_ > 0) std::memcpy(static_cast<void *>(fresh), entries_, len_ * sizeof(Entry));
    if (entries_) alloc.freeArray(entries_, cap_);
    if (index_) alloc.freeArray(index_, index_cap_);
    entries_ = fresh;
    cap_ = new_cap;
    index_ = fresh_index;
    index_cap_ = new_index_cap;
    // Slots depend on the index capacity, so the positions are hashed anew; entries_ and index_
    // must already be the new arrays.
    rebuildIndex();
    return {};
}

// Needs a free place and a code point that is not present. A duplicate would take over the index
// slot and leave the older entry in the array but out of reach of lookups. The glossary later
// frees the entry's arrays.
void Glossary::putAssumeCapacity(const Entry &entry) {
    entries_[len_] = entry;
    ++len_;
    index_[slotOf(entry.codepoint)] = uint32_t(len_);
    array_bytes_ += entry.arrayBytes();
}

bool Glossary::remove(const lib::allocator::Allocator &alloc, uint32_t codepoint) {
    if (len_ == 0) return false;
    const uint32_t at = index_[slotOf(codepoint)];
    if (at == 0) return false;
    Entry &e = entries_[at - 1];
    // Subtracted first, because freeArrays resets the entry's counts and pointers.
    array_bytes_ -= e.arrayBytes();
    e.freeArrays(alloc);
    // Later entries move down one place, keeping the insertion order.
    std::memmove(static_cast<void *>(&entries_[at - 1]), &entries_[at],
                 (len_ - at) * sizeof(Entry));
    // The length shrinks before the rebuild, so the stale copy in the last place is not indexed. A
    // full rebuild is needed because later positions have changed and emptying a single slot could
    // cut a probe chain.
    --len_;
    rebuildIndex();
    return true;
}

void Glossary::clearAndFree(const lib::allocator::Allocator &alloc) {
    // The entries hold the only pointers to their arrays, so those go before the entry array
    // itself.
    for (size_t i = 0; i < len_; ++i)
        entries_[i].freeArrays(alloc);
    if (entries_) alloc.freeArray(entries_, cap_);
    if (index_) alloc.freeArray(index_, index_cap_);
    *this = Glossary{};
}

// ---------------------------------------------------------------- requests

std::string_view Request::options() const {
    const std::string_view t = text();
    if (t.size() < 2) return {};
    // For "r;cp=e0a0;AAAA" the last semicolon is at 9, so 7 characters from position 2 give
    // "cp=e0a0" and the payload stays out.
    if (kind == Kind::register_) return t.substr(2, last_semicolon - 2);
    return t.substr(2);
}

// Takes ownership of `bytes`: they are freed on each refusal and for a support request, and
// otherwise move into the returned request for the caller to free.
lib::Result<Request> split(const lib::allocator::Allocator &alloc, kitty::ByteList bytes) {
    // A bare command letter stands for the letter and its ";".
    if (bytes.len == 1) {
        // So "c" is read as "c;", a clear without options, which empties the whole glossary.
        const uint8_t semicolon = ';';
        if (!bytes.append(alloc, std::span<const uint8_t>(&semicolon, 1))) {
            bytes.deinit(alloc);
            return lib::Error::OutOfMemory;
        }
    }
    auto refuse = [&] {
        bytes.deinit(alloc);
        return lib::Error::InvalidFormat;
    };
    if (bytes.len < 2 || bytes.ptr[1] != ';') return refuse();
    Request r;
    switch (bytes.ptr[0]) {
    case 's':
        // Nothing of a support request is read.
        bytes.deinit(alloc);
        r.kind = Request::Kind::support;
        return r;
    case 'q':
        r.kind = Request::Kind::query;
        break;
    case 'c':
        r.kind = Request::Kind::clear;
        break;
    case 'r': {
        // Searches backwards for the semicolon before the payload and ignores the one at index 1.
        // "r;;AAAA" passes with empty options, while "r;AAAA" has no second semicolon and is
        // refused.
        size_t last = bytes.len;
        while (last > 2 && bytes.ptr[last - 1] != ';')
            --last;
        if (last <= 2) return refuse();
        r.kind = Request::Kind::register_;
        r.last_semicolon = last - 1;
        break;
    }
    default:
        return refuse();
    }
    r.bytes = bytes;
    return r;
}

namespace request {

// The last match wins: "cp=1;cp=2" gives "2". Segments without "=" are skipped, and "cp=" gives an
// empty value, which differs from none.
std::optional<std::string_view> optionValue(std::string_view options, std::string_view key) {
    std::optional<std::string_view> found;
    size_t pos = 0;
    while (pos <= options.size()) {
        size_t end = options.find(';', pos);
        if (end == std::string_view::npos) end = options.size();
        const std::string_view segment = options.substr(pos, end - pos);
        if (const size_t eq = segment.find('='); eq != std::string_view::npos) {
            if (segment.substr(0, eq) == key) found = segment.substr(eq + 1);
        }
        pos = end + 1;
    }
    return found;
}

namespace {

int digitValue(char c, unsigned base) {
    int v;
    if (c >= '0' && c <= '9')
        v = c - '0';
    else if (c >= 'a' && c <= 'f')
        v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        v = c - 'A' + 10;
    else
        return -1;
    // A hex letter is refused in base 10 here, since its value is not below the base.
    return unsigned(v) < base ? v : -1;
}

// Digits with single "_" between them, one leading "+" or "-"; a "-" only
// for zero. The value must not exceed `max`.
lib::Result<uint32_t> parseInteger(std::string_view text, unsigned base, uint64_t max) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size()) return lib::Error::InvalidFormat;
    uint64_t value = 0;
    bool after_digit = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '_') {
            // Refuses a leading, doubled or trailing "_": "1_0" passes, but "_1", "1__0" and "1_"
            // do not.
            if (!after_digit || i + 1 == text.size()) return lib::Error::InvalidFormat;
            after_digit = false;
            continue;
        }
        const int d = digitValue(c, base);
        if (d < 0) return lib::Error::InvalidFormat;
        value = value * base + unsigned(d);
        // Checked after each digit, so the value never exceeds `max` before the next
        // multiplication and 64 bits cannot overflow, however long the text is.
        if (value > max) return lib::Error::InvalidFormat;
        after_digit = true;
    }
    if (!after_digit) return lib::Error::InvalidFormat;
    if (negative && value != 0) return lib::Error::InvalidFormat;
    return uint32_t(value);
}

} // namespace

// The bound is 21 bits wide, so values above 10FFFF can be returned. A prefix such as "0x" is
// refused because "x" is no digit.
lib::Result<uint32_t> parseCodepoint(std::string_view text) {
    return parseInteger(text, 16, 0x1FFFFF);
}

lib::Result<uint32_t> parseDecimal(std::string_view text) {
    return parseInteger(text, 10, 0xFFFFFFFFull);
}

lib::Result<double> Pad::parseFraction(std::string_view text) {
    size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // The integer part saturates: anything above 1 is refused anyway.
    uint64_t whole = 0;
    uint64_t frac = 0;
    uint64_t scale = 1;
    unsigned frac_digits = 0;
    bool any_digit = false;
    bool dot = false;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '.') {
            if (dot) return lib::Error::InvalidFormat;
            dot = true;
            continue;
        }
        if (c < '0' || c > '9') return lib::Error::InvalidFormat;
        any_digit = true;
        if (!dot) {
            // Stops growing once above 10: "9999" goes 9, 99 and stays at 99, still far above the
            // accepted range.
            whole = whole > 10 ? whole : whole * 10 + unsigned(c - '0');
        } else if (frac_digits < 15) {
            // Past the 15th fractional digit a double holds nothing more.
            frac = frac * 10 + unsigned(c - '0');
            scale *= 10;
            ++frac_digits;
        }
    }
    // A digit on either side of the dot is enough: ".5" and "5." pass this test, "." and "+" do
    // not.
    if (!any_digit) return lib::Error::InvalidFormat;
    // For ".25" this is 0 + 25 / 100. Both fraction operands stay at or below 10^15, which a
    // double holds exactly.
    double value = double(whole) + double(frac) / double(scale);
    if (negative) value = -value;
    // Also turns negative zero into plain zero, so "-0" is accepted while "-0.5" is refused below.
    if (value == 0) return 0.0;
    if (value < 0 || value > 1) return lib::Error::InvalidFormat;
    return value;
}

} // namespace request

std::string_view reasonOf(lib::Error e) {
    switch (e) {
    case lib::Error::OutOfNamespace:
        return kReasonOutOfNamespace;
    case lib::Error::CompositeUnsupported:
        return kReasonCompositeUnsupported;
    case lib::Error::HintingUnsupported:
        return kReasonHintingUnsupported;
    case lib::Error::MalformedPayload:
    case lib::Error::InvalidOptions:
    case lib::Error::UnsupportedFormat:
        return kReasonMalformedPayload;
    case lib::Error::PayloadTooLarge:
        return kReasonPayloadTooLarge;
    // Errors without a reason of their own are reported as out of memory too.
    default:
        return kReasonOutOfMemory;
    }
}

namespace execute {

GlyphReply command(const lib::allocator::Allocator &alloc, Glossary &glossary,
                   const Request &request) {
    GlyphReply reply;
    reply.kind = request.kind;
    switch (request.kind) {
    case Request::Kind::support:
        reply.send = true;
        return reply;
    case Request::Kind::query: {
        const auto value = request::optionValue(request.options(), "cp");
        // A query with a missing or unreadable `cp` gets no reply at all, unlike a clear, which
        // answers an unreadable one with an error.
        if (!value) return reply;
        const auto cp = request::parseCodepoint(*value);
        if (!cp) return reply;
        reply.send = true;
        reply.cp = cp.value();
        if (glossary.contains(reply.cp)) reply.status |= kStatusGlossary;
        return reply;
    }
    case Request::Kind::register_:
        return register_(alloc, glossary, request);
    case Request::Kind::clear: {
        reply.send = true;
        const auto value = request::optionValue(request.options(), "cp");
        if (!value) {
            glossary.clearAndFree(alloc);
            return reply;
        }
        const auto cp = request::parseCodepoint(*value);
        if (!cp) {
            reply.status = 1;
            reply.reason = kReasonMalformedPayload;
            return reply;
        }
        // Outside the namespace is an error, but a code point that is merely not registered is
        // answered like a removed one, since the result of remove is discarded.
        if (!inNamespace(cp.value())) {
            reply.status = 1;
            reply.reason = kReasonOutOfNamespace;
            return reply;
        }
        (void)glossary.remove(alloc, cp.value());
        return reply;
    }
    }
    return reply;
}

} // namespace execute

// Returns the reply's length without the final zero, or 0 when there is nothing to send or the
// reply does not fit; the buffer may then hold a partial reply.
size_t writeReply(const GlyphReply &reply, std::span<char, kReplyBufferBytes> buf) {
    if (!reply.send) return 0;
    // One byte is kept back for the zero that follows the reply.
    lib::FixedWriter w(std::span<char>(buf.data(), buf.size() - 1));
    auto hex = [&](uint32_t v) -> lib::Status {
        char digits[8];
        size_t n = 0;
        // Digits come out lowest first and are written in reverse: 0xE0A0 is collected as 0, a, 0,
        // e and written "e0a0". The do loop makes zero print as "0".
        do {
            digits[n++] = "0123456789abcdef"[v & 0xF];
            v >>= 4;
        } while (v != 0);
        while (n > 0)
            if (auto s = w.writeByte(digits[--n]); !s) return s;
        return {};
    };
    auto body = [&]() -> lib::Status {
        if (auto s = w.write("\x1b_25a1;"); !s) return s;
        switch (reply.kind) {
        case Request::Kind::support:
            if (auto s = w.write("s;fmt=glyf"); !s) return s;
            break;
        case Request::Kind::query: {
            if (auto s = w.write("q;cp="); !s) return s;
            if (auto s = hex(reply.cp); !s) return s;
            if (auto s = w.write(";status="); !s) return s;
            // The comma appears only when both bits are set, giving "system,glossary"; with
            // neither, the status is left empty.
            const char *sep = "";
            if (reply.status & kStatusSystem) {
                if (auto s = w.write("system"); !s) return s;
                sep = ",";
            }
            if (reply.status & kStatusGlossary) {
                if (auto s = w.write(sep); !s) return s;
                if (auto s = w.write("glossary"); !s) return s;
            }
            break;
        }
        case Request::Kind::register_:
        case Request::Kind::clear:
            // Both carry a decimal status and an optional reason, but only the register reply
            // names the code point.
            if (reply.kind == Request::Kind::register_) {
                if (auto s = w.write("r;cp="); !s) return s;
                if (auto s = hex(reply.cp); !s) return s;
                if (auto s = w.write(";status="); !s) return s;
            } else if (auto s = w.write("c;status="); !s) {
                return s;
            }
            if (auto s = w.printDecimal(reply.status); !s) return s;
            if (!reply.reason.empty()) {
                if (auto s = w.write(";reason="); !s) return s;
                if (auto s = w.write(reply.reason); !s) return s;
            }
            break;
        }
        return w.write("\x1b\\");
    };
    if (!body()) return 0;
    const size_t n = w.written().size();
    buf[n] = 0;
    return n;
}

} // namespace terminal::apc::glyph
