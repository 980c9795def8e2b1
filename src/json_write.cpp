#include "json_write.h"

#include <array>
#include <charconv>

namespace json_write {
namespace {

// 0: copy as is; otherwise the character after the backslash, or 'u' for
// the six-byte form.
constexpr std::array<char, 256> make_escape_table() {
    std::array<char, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 'u';
    t['"'] = '"';
    t['\\'] = '\\';
    t[0x08] = 'b';
    t[0x09] = 't';
    t[0x0A] = 'n';
    t[0x0C] = 'f';
    t[0x0D] = 'r';
    return t;
}
constexpr std::array<char, 256> kEscape = make_escape_table();

constexpr char kHex[] = "0123456789abcdef";

} // namespace

void escape_into(std::string &out, std::string_view s) {
    const char *p = s.data();
    const char *end = p + s.size();
    const char *run = p;
    for (; p != end; ++p) {
        char e = kEscape[static_cast<unsigned char>(*p)];
        if (e == 0) [[likely]]
            continue;
        out.append(run, static_cast<size_t>(p - run));
        if (e == 'u') {
            unsigned char c = static_cast<unsigned char>(*p);
            const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
            out.append(esc, 6);
        } else {
            const char esc[2] = {'\\', e};
            out.append(esc, 2);
        }
        run = p + 1;
    }
    out.append(run, static_cast<size_t>(end - run));
}

uint64_t escaped_len(std::string_view s) {
    uint64_t n = s.size();
    for (unsigned char c : s) {
        char e = kEscape[c];
        if (e == 0) [[likely]]
            continue;
        n += (e == 'u') ? 5 : 1;
    }
    return n;
}

void append_u64(std::string &out, uint64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_i64(std::string &out, int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void Writer::key(std::string_view k) {
    sep();
    out_.push_back('"');
    escape_into(out_, k);
    out_.append("\":");
    after_key_ = true;
}

void Writer::string(std::string_view s) {
    sep();
    out_.reserve(out_.size() + s.size() + 2);
    out_.push_back('"');
    escape_into(out_, s);
    out_.push_back('"');
}

} // namespace json_write
