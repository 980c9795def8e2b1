/*
 * Checks JSON string escaping and the writer's comma placement by comparing whole outputs with
 * exact expected text.
 */
#include "json_write.h"

#include <gtest/gtest.h>

namespace {

struct EscapeCase {
    std::string in;
    std::string out;
};

TEST(JsonWrite, EscapesExactly) {
    // The explicit length 3 keeps the leading NUL, at which a plain C string would end.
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
        // The predicted length must match what was appended: x, byte 0x0b, y gives 1 + 6 + 1 = 8.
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
    // The largest 64-bit value: a detour through a signed or floating type would change its
    // digits.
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

} // namespace
