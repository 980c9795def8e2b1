// The canonical re-serialisation of the status payload.
#include "helpers/statusline/canonical.h"
#include "protocol/json_member.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace canonical_test {

namespace {

std::optional<std::string> canonical(const std::string &text) {
    auto doc = json_member::parse(text);
    if (!doc) return std::nullopt;
    std::string out;
    if (!statusline::write_canonical(doc->root(), out)) return std::nullopt;
    return out;
}

} // namespace

TEST(CanonicalJson, Table) {
    struct Case {
        const char *in;
        std::optional<std::string> out;
    };
    const Case cases[] = {
        // Keys in byte order at every depth; the last of repeated keys wins.
        {R"( {"b":1, "a":{"z":[{"y":1,"x":2}],"c":null}, "B":true} )",
         R"({"B":true,"a":{"c":null,"z":[{"x":2,"y":1}]},"b":1})"},
        {R"({"k":1,"j":0,"k":2})", R"({"j":0,"k":2})"},
        {R"({"é":1,"z":2,"Z":3})", R"({"Z":3,"z":2,"é":1})"},
        // Integers that fit 64 bits stay exact; others become doubles.
        {"18446744073709551615", "18446744073709551615"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"18446744073709551616", "1.8446744073709552e19"},
        {"-9223372036854775809", "-9.223372036854776e18"},
        {"0", "0"},
        {"-0", "-0.0"},
        // Other numbers: the shortest text that reads back the same.
        {"1.0", "1.0"},
        {"1e2", "100.0"},
        {"1.5E-7", "1.5e-7"},
        {"0.1", "0.1"},
        {"0.0001", "0.0001"},
        {"0.00001", "0.00001"},
        {"0.000001", "1e-6"},
        {"123.456", "123.456"},
        {"1e15", "1000000000000000.0"},
        {"1e16", "1e16"},
        {"1234.5e3", "1234500.0"},
        {"-2.5e+300", "-2.5e300"},
        {"5e-324", "5e-324"},
        {"1e-400", "0.0"},
        {"1e400", std::nullopt},
        {"[1e400]", std::nullopt},
        {R"({"a":1e999,"a":1})", std::nullopt},
        // Strings with the writer's escapes.
        {R"("\u0001\t\"\\\/é\ud83d\ude00")", "\"\\u0001\\t\\\"\\\\/é😀\""},
        {"[]", "[]"},
        {"{}", "{}"},
        {"[true,false,null]", "[true,false,null]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(canonical(c.in), c.out);
    }
}

TEST(CanonicalJson, DoublesReadBack) {
    // Any double's text reads back to the same value.
    const double values[] = {0.1 + 0.2,
                             1.0 / 3,
                             6.02214076e23,
                             2.2250738585072014e-308,
                             1.7976931348623157e308,
                             4.9e-324,
                             123456789.125,
                             1e21,
                             1e-7};
    for (double d : values) {
        std::string out;
        statusline::append_double(out, d);
        SCOPED_TRACE(out);
        EXPECT_EQ(std::strtod(out.c_str(), nullptr), d);
        EXPECT_EQ(out.find('+'), std::string::npos);
        EXPECT_EQ(out.find("e0"), std::string::npos);
        EXPECT_EQ(out.find("e-0"), std::string::npos);
    }
}

TEST(CanonicalJson, DepthIsBoundedWithoutRecursionTrouble) {
    const std::string deep128 = std::string(128, '[') + std::string(128, ']');
    EXPECT_EQ(canonical(deep128), deep128);
    EXPECT_EQ(canonical(std::string(129, '[') + std::string(129, ']')), std::nullopt);
    // Far deeper input is refused by the reader, not by a stack overflow.
    const size_t huge = 1'000'000;
    EXPECT_EQ(canonical(std::string(huge, '[') + std::string(huge, ']')), std::nullopt);
    std::string objects;
    for (int i = 0; i < 128; ++i)
        objects += "{\"k\":";
    objects += "1" + std::string(128, '}');
    EXPECT_EQ(canonical(objects), objects);
}

} // namespace canonical_test
