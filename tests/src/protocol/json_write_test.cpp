/*
 * Pins the JSON escaper and the streaming Writer to exact output bytes. Fixed cases cover single
 * escapes, one nested document goes through Writer, and random text is compared with the simple
 * reference_escape. Each escaping check also requires escaped_len to predict what escape_into
 * appends, so those two functions must change together.
 */
#include "protocol/json_write.h"

#include <gtest/gtest.h>

#include <random>

namespace json_write_test {

namespace {

struct EscapeCase {
    std::string in;
    std::string out;
};

TEST(JsonWrite, EscapesExactly) {
    // Strings holding control bytes are built with a length where a NUL would otherwise end them.
    // Slash, 0x7f and bytes from 0x80 up must pass through unchanged.
    const EscapeCase cases[] = {
        {"plain", "plain"},
        {"a\"b\\c", "a\\\"b\\\\c"},
        {std::string("\b\t\n\f\r", 5), "\\b\\t\\n\\f\\r"},
        {std::string("\x00\x01\x1f", 3), "\\u0000\\u0001\\u001f"},
        {"/\x7f\xc3\xa9", "/\x7f\xc3\xa9"},
        {std::string("x\x0by"), "x\\u000by"},
    };
    for (const auto &c : cases) {
        std::string out;
        json_write::escape_into(out, c.in);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(json_write::escaped_len(c.in), c.out.size());
    }
}

TEST(JsonWrite, WriterPlacesCommasAndKeys) {
    std::string out;
    json_write::Writer w(out);
    w.begin_object();
    w.key("t");
    w.string("frame");
    w.key("seq");
    // The largest 64-bit value must print digit for digit; a detour through double would round it.
    w.u64(18446744073709551615ull);
    w.key("n");
    w.i64(-5);
    w.key("a");
    w.begin_array();
    w.boolean(true);
    w.null();
    w.begin_object();
    w.end_object();
    w.end_array();
    w.end_object();
    EXPECT_EQ(out, R"({"t":"frame","seq":18446744073709551615,"n":-5,"a":[true,null,{}]})");
}

// The escaper works a word at a time with a staging block; any text, at any
// length and alignment, must come out exactly as a plain byte-by-byte
// escape would write it.
std::string reference_escape(std::string_view s) {
    static const char *hex = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: as a signed char, 0xc3 would be negative, pass the test below
    // 0x20 and index hex out of range.
    for (unsigned char c : s) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case 0x08:
            out += "\\b";
            break;
        case 0x09:
            out += "\\t";
            break;
        case 0x0A:
            out += "\\n";
            break;
        case 0x0C:
            out += "\\f";
            break;
        case 0x0D:
            out += "\\r";
            break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

TEST(JsonWrite, EscapeMatchesByteByByteReference) {
    std::mt19937_64 rng(2024);
    // Byte mixes from clean to escape-dense, with long clean runs.
    for (int round = 0; round < 3000; ++round) {
        size_t len = round < 2000 ? rng() % 80 : rng() % 5000;
        int density = static_cast<int>(rng() % 5);
        std::string s(len, 'a');
        for (auto &ch : s) {
            uint64_t r = rng();
            // Density 0 stays clean; density 1 makes about one byte in 8 special, density 4 only
            // one in 29.
            if (density == 0 || r % (density * 7 + 1) != 0) {
                ch = static_cast<char>(0x20 + (r >> 8) % 0xe0); // printable or high bytes
                if (ch == '"' || ch == '\\') ch = 'x';
            } else {
                const char special[] = {'"',  '\\', '\0',   '\x01', '\b',   '\t',   '\n', '\x0b',
                                        '\f', '\r', '\x1f', '\x7f', '\x80', '\xff', ' ',  '/'};
                ch = special[(r >> 8) % sizeof special];
            }
        }
        // Starting 0 to 7 bytes into the buffer varies the alignment of the view.
        size_t offset = rng() % 8;
        std::string padded = std::string(offset, '#') + s;
        std::string_view view(padded.data() + offset, s.size());
        std::string out = "prefix";
        json_write::escape_into(out, view);
        ASSERT_EQ(out, "prefix" + reference_escape(s)) << "round " << round;
        // The 6 is the length of "prefix", which escape_into must leave in place.
        ASSERT_EQ(json_write::escaped_len(view), out.size() - 6);
    }
}

} // namespace

} // namespace json_write_test
