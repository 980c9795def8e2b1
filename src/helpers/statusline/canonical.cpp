/*
 * Writes a parsed JSON value back as text that depends on its content and not on its layout.
 * write_canonical walks the value recursively and passes the source text of numbers to
 * write_number, which keeps 64-bit integers exact and leaves the rest to append_double. All of
 * them append to the same string, and a failure is handed straight up through the recursion, so
 * the caller must discard a half-written result.
 */
#include "helpers/statusline/canonical.h"

#include "protocol/json_write.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace statusline {
namespace {

bool is_integer_text(std::string_view s) {
    // A fraction or an exponent makes the number a double even when its value is whole: "1e2" is
    // written as "100.0".
    return s.find_first_of(".eE") == std::string_view::npos;
}

void append_exponent(std::string &out, int e) {
    if (e < 0) {
        out.push_back('-');
        e = -e;
    }
    json_write::append_u64(out, static_cast<uint64_t>(e));
}

} // namespace

void append_double(std::string &out, double d) {
    // The shortest round-trip digits come from to_chars in scientific form
    // ("d.ddde±XX"); only their layout is ours.
    char buf[64];
    // `d` must be finite, which write_number checks beforehand: the steps below rely on the text
    // having an 'e'. The sign is taken off first and the digits are gathered without their point.
    const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
    if (!sci.empty() && sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    const size_t e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos))
        if (c != '.') digits.push_back(c);
    int exp10 = 0;
    std::string_view et = sci.substr(e_pos + 1);
    // from_chars reads a leading "-" but refuses a "+", so the plus is removed.
    if (!et.empty() && et.front() == '+') et.remove_prefix(1);
    std::from_chars(et.data(), et.data() + et.size(), exp10);

    // The value is 0.DIGITS times ten to the power `point`.
    const int n = static_cast<int>(digits.size());
    // 1500 arrives as "1.5e+03", which gives the digits "15", exponent 3 and point 4.
    const int point = exp10 + 1;
    if (n <= point && point <= 16) {
        // Whole numbers are padded with zeros: 1500 has 2 digits and point 4, so it becomes "15",
        // "00", ".0". Zero has point 1 and becomes "0.0".
        out.append(digits);
        out.append(static_cast<size_t>(point - n), '0');
        out.append(".0");
    } else if (0 < point && point <= 16) {
        // The point falls inside the digits: 123.45 has the digits "12345" and point 3.
        out.append(digits, 0, static_cast<size_t>(point));
        out.push_back('.');
        out.append(digits, static_cast<size_t>(point));
    } else if (-5 < point && point <= 0) {
        // 0.0001 has point -3, so three zeros go between "0." and the "1". The smallest power of
        // ten written this way is 0.00001.
        out.append("0.");
        out.append(static_cast<size_t>(-point), '0');
        out.append(digits);
    } else {
        // 1.5e-7 has the digits "15" and point -6, so the exponent written is point - 1 = -7.
        out.push_back(digits[0]);
        if (n > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        append_exponent(out, point - 1);
    }
}

bool write_number(std::string_view s, std::string &out) {
    if (is_integer_text(s)) {
        const char *end = s.data() + s.size();
        if (s.front() != '-') {
            uint64_t u = 0;
            auto r = std::from_chars(s.data(), end, u);
            // An integer outside the 64-bit range falls through to the double path:
            // 18446744073709551616 becomes "1.8446744073709552e19".
            if (r.ec == std::errc() && r.ptr == end) {
                json_write::append_u64(out, u);
                return true;
            }
        } else {
            int64_t i = 0;
            auto r = std::from_chars(s.data(), end, i);
            // "-0" keeps its sign only as a double.
            if (r.ec == std::errc() && r.ptr == end && i != 0) {
                json_write::append_i64(out, i);
                return true;
            }
        }
    }
    // strtod needs a terminating NUL, which a view does not guarantee, hence the copy.
    const std::string text(s);
    const double d = std::strtod(text.c_str(), nullptr);
    if (!std::isfinite(d)) return false;
    append_double(out, d);
    return true;
}

bool write_canonical(json_read::View v, std::string &out) {
    switch (v.type()) {
    case json_read::Type::Null:
        out.append("null");
        return true;
    case json_read::Type::Bool:
        out.append(v.boolean() ? "true" : "false");
        return true;
    case json_read::Type::Number:
        return write_number(v.text(), out);
    case json_read::Type::String:
        out.push_back('"');
        json_write::escape_into(out, v.text());
        out.push_back('"');
        return true;
    case json_read::Type::Array: {
        out.push_back('[');
        bool first = true;
        for (json_read::View item : v) {
            if (!first) out.push_back(',');
            first = false;
            if (!write_canonical(item, out)) return false;
        }
        out.push_back(']');
        return true;
    }
    case json_read::Type::Object: {
        // Stable order keeps repeated keys in source order, so the last of
        // each run of equal keys is the one that counts.
        std::vector<json_read::View> members;
        members.reserve(v.size());
        for (json_read::View m : v)
            members.push_back(m);
        std::stable_sort(
            members.begin(), members.end(),
            [](const json_read::View &a, const json_read::View &b) { return a.key() < b.key(); });
        out.push_back('{');
        bool first = true;
        for (size_t i = 0; i < members.size(); ++i) {
            // {"a":1,"b":2,"a":3} sorts to a:1, a:3, b:2, so the first "a" is passed over and
            // {"a":3,"b":2} is written.
            if (i + 1 < members.size() && members[i + 1].key() == members[i].key()) {
                // A value that loses to a later one must still be readable.
                std::string dropped;
                if (!write_canonical(members[i], dropped)) return false;
                continue;
            }
            // The flag, not the index, decides about the comma, because the members at the front
            // may have been passed over.
            if (!first) out.push_back(',');
            first = false;
            out.push_back('"');
            json_write::escape_into(out, members[i].key());
            out.append("\":");
            if (!write_canonical(members[i], out)) return false;
        }
        out.push_back('}');
        return true;
    }
    }
    return false;
}

} // namespace statusline
