/*
 * Checks the JSON reader from both sides: which texts it accepts, and what the parsed document
 * then reports. A test parses a text into a result that holds either a document or an error, then
 * walks from the root through View handles to children, keys and text. The views are used while
 * their document is still alive. Refusals must come back as InvalidData errors, also for input
 * nested far beyond the limit. Two tests pair the reader with the shared escaping writer and
 * compare the text that went in with the text that comes out.
 */
#include "json_read.h"
#include "json_write.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using json_read::Type;
using json_read::View;

// The innermost level is an empty array, so nest(2) is "[[]]" and the depth equals the number of
// brackets on each side. The depth must not be negative, as the cast would turn it into a huge
// length.
std::string nest(int depth) {
    return std::string(static_cast<size_t>(depth), '[') +
           std::string(static_cast<size_t>(depth), ']');
}

TEST(JsonRead, RejectsWhatStrictJsonRefuses) {
    // The doubled backslashes leave an escape for the reader to judge, while \t, \n and \v put the
    // raw byte into the text. The entry with a NUL needs its explicit length of 3: built from the
    // pointer alone it would end at the NUL and be the valid "{}".
    const std::vector<std::string> bad = {
        "",
        "   \t\r\n",
        "01",
        "-01",
        "00",
        "[01]",
        "+1",
        ".5",
        "1.",
        "1e",
        "NaN",
        "Infinity",
        "tru",
        "nul",
        "[",
        "{",
        "{\"a\"}",
        "{\"a\":}",
        "{a:1}",
        "'a'",
        "[1,]",
        "{\"a\":1,}",
        "/*c*/1",
        "1 // c",
        "1 2",
        "{} {}",
        "{}x",
        "[] ,",
        "{}\v",
        "{}\f",
        std::string("{}\0", 3),
        "\"a\x01b\"",
        "\"tab\there\"",
        "\"line\nbreak\"",
        "\"\\ud800\"",
        "\"\\udc00\"",
        "\"\\ud800\\u0041\"",
        "\"\\ud800x\"",
        "\"\\udc00\\ud800\"",
        "\"\\x41\"",
        "\"\\u12\"",
        "\"\xff\"",
        "\"\xc3\"",
        "\"\xed\xa0\x80\"", // a surrogate encoded directly in UTF-8
        "{\"k\x01\":1}",
    };
    for (const auto &text : bad) {
        auto r = json_read::parse(text);
        EXPECT_FALSE(r.has_value()) << "accepted: " << text;
        // The error may only be read when there is one; an accepted text has already failed the
        // check above, and the loop goes on to the next.
        if (!r) {
            EXPECT_EQ(r.error().kind(), error::Kind::InvalidData);
        }
    }
}

TEST(JsonRead, AcceptsValuesWithTrailingWhitespaceOnly) {
    struct Case {
        std::string text;
        Type type;
    };
    // Whitespace is accepted before the value as well as after it. The last entry is a surrogate
    // pair in the right order, the counterpart to the lone and swapped halves refused above.
    const std::vector<Case> ok = {
        {"null", Type::Null},
        {"true", Type::Bool},
        {"0", Type::Number},
        {"-0", Type::Number},
        {"1.5e-3", Type::Number},
        {"\"\"", Type::String},
        {"[]", Type::Array},
        {"{}", Type::Object},
        {" \t{}\r\n \t", Type::Object},
        {"[1, 2 ,3]", Type::Array},
        {"\"\\ud83d\\ude00\"", Type::String},
    };
    for (const auto &c : ok) {
        auto r = json_read::parse(c.text);
        // Stops on failure because the next line reads the document. The error text is evaluated
        // only when the check fails, so it is not touched on success.
        ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().text();
        EXPECT_EQ(r->root().type(), c.type) << c.text;
    }
}

TEST(JsonRead, KeepsMembersInOrderWithDuplicatesAndResolvedKeys) {
    auto r = json_read::parse(R"({"b":1,"a":[true,null],"b":"x","\u0074":{},"k\"q":2})");
    ASSERT_TRUE(r.has_value());
    View root = r->root();
    ASSERT_TRUE(root.is_object());
    ASSERT_EQ(root.size(), 5u);
    std::vector<std::string> keys;
    for (View m : root)
        keys.emplace_back(m.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "b", "t", "k\"q"}));
    EXPECT_EQ(root.child(0).text(), "1");
    View arr = root.child(1);
    ASSERT_TRUE(arr.is_array());
    ASSERT_EQ(arr.size(), 2u);
    EXPECT_TRUE(arr.child(0).boolean());
    EXPECT_TRUE(arr.child(1).is_null());
    // An array element has no key, unlike an object member.
    EXPECT_FALSE(arr.child(0).has_key());
    EXPECT_EQ(root.child(2).text(), "x");
    EXPECT_TRUE(root.child(3).is_object());
    EXPECT_EQ(root.child(3).size(), 0u);
}

// digits_u64 gives a value only for plain digits that fit 64 bits. 18446744073709551615 is the
// largest; one more gives nothing instead of wrapping to 0. 1e2 gives nothing either, although it
// equals 100, and neither does -0.
TEST(JsonRead, NumbersKeepTheirSourceText) {
    struct Case {
        const char *text;
        std::optional<uint64_t> digits;
    };
    const Case cases[] = {
        {"0", 0},
        {"7", 7},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"-1", std::nullopt},
        {"-0", std::nullopt},
        {"1.0", std::nullopt},
        {"1e2", std::nullopt},
        {"1E2", std::nullopt},
    };
    for (const auto &c : cases) {
        std::string doc = std::string("[") + c.text + "]";
        auto r = json_read::parse(doc);
        ASSERT_TRUE(r.has_value()) << c.text;
        View n = r->root().child(0);
        EXPECT_EQ(n.text(), c.text);
        EXPECT_EQ(n.digits_u64(), c.digits) << c.text;
    }
    // A string made of digits is not a number, so it yields no value.
    auto s = json_read::parse("\"12\"");
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->root().digits_u64(), std::nullopt);
}

// By default 127 levels are accepted and the 128th is refused.
TEST(JsonRead, DepthLimitCountsTheOutermostLevel) {
    EXPECT_TRUE(json_read::parse(nest(127)).has_value());
    EXPECT_FALSE(json_read::parse(nest(128)).has_value());
    // Objects count like arrays, mixed in any order.
    std::string mixed;
    // Each round opens an object and an array, so 64 rounds make 128 levels, one too many.
    for (int i = 0; i < 64; ++i)
        mixed += "{\"a\":[";
    mixed += "1";
    for (int i = 0; i < 64; ++i)
        mixed += "]}";
    EXPECT_FALSE(json_read::parse(mixed).has_value()); // 128 levels
    // The option is the deepest level still accepted: 3 passes with nest(3) and fails with
    // nest(4).
    json_read::Options small{3};
    EXPECT_TRUE(json_read::parse(nest(3), small).has_value());
    EXPECT_FALSE(json_read::parse(nest(4), small).has_value());
    // Far deeper than any limit: refused, not a stack overflow.
    EXPECT_FALSE(json_read::parse(nest(100000)).has_value());
}

// Child indexes count direct children only. child(1) of the root has to be the object and not the
// 1 inside the first array, so stepping to a sibling must pass over everything nested in between.
TEST(JsonRead, SiblingsSkipWholeSubtrees) {
    auto r = json_read::parse(R"([[1,[2,3]],{"x":{"y":[4]}},5])");
    ASSERT_TRUE(r.has_value());
    View root = r->root();
    ASSERT_EQ(root.size(), 3u);
    EXPECT_EQ(root.child(2).text(), "5");
    EXPECT_EQ(root.child(1).child(0).key(), "x");
    EXPECT_EQ(root.child(0).child(1).child(1).text(), "3");
}

TEST(JsonRead, TakeTextMovesTheString) {
    auto r = json_read::parse(R"({"s":"payload"})");
    ASSERT_TRUE(r.has_value());
    View s = r->root().child(0);
    // Goes through the document, with a view that belongs to that same document. The view's text
    // is not read again afterwards.
    EXPECT_EQ(r->take_text(s), "payload");
}

// Any text, escaped by the shared writer, reads back as itself; long
// strings arrive at the handler in several parts, so this also covers the
// joining of parts around escapes.
TEST(JsonRead, EscapedTextReadsBackAsItself) {
    // The seed is fixed and the standard defines this generator's output, so a failing round comes
    // back on every run.
    std::mt19937_64 rng(12345);
    const std::vector<std::string> pieces = {"a", "\"", "\\", "\n", "\t",   "\x01", "\x1f", "/",
                                             "é", "€",  "😀",  " ",  "\x7f", "zz",   "\r",   "\b"};
    for (int round = 0; round < 300; ++round) {
        std::string s;
        // The first 250 rounds use up to 63 pieces, and the last 50 up to 19,999. A count of 0 is
        // possible and tests an empty key with an empty value.
        size_t n = rng() % (round < 250 ? 64 : 20000);
        for (size_t i = 0; i < n; ++i)
            s += pieces[rng() % pieces.size()];
        std::string doc = "{\"";
        // The same text serves as key and as value, so both ways of collecting a string are
        // covered.
        json_write::escape_into(doc, s);
        doc += "\":\"";
        json_write::escape_into(doc, s);
        doc += "\"}";
        auto r = json_read::parse(doc);
        ASSERT_TRUE(r.has_value()) << r.error().text();
        View m = r->root().child(0);
        ASSERT_EQ(m.key(), s);
        ASSERT_EQ(m.text(), s);
    }
}

// Every seventh character, starting with the first, is a newline that has to be escaped. With
// 200,000 characters that makes 28,572 escapes with at most six letters between them.
TEST(JsonRead, LargeStringWithEscapesEverywhere) {
    std::string s;
    for (int i = 0; i < 200000; ++i)
        s += (i % 7 == 0) ? '\n' : static_cast<char>('a' + i % 26);
    std::string doc = "[\"";
    json_write::escape_into(doc, s);
    doc += "\"]";
    auto r = json_read::parse(doc);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->root().child(0).text(), s);
}

// A document can be parsed into again after a success or a failure, and nothing of the earlier
// content may remain.
TEST(JsonRead, ParseIntoReusesADocument) {
    json_read::Document doc;
    ASSERT_TRUE(json_read::parse_into(doc, "[1,2,3]").has_value());
    EXPECT_EQ(doc.root().size(), 3u);
    EXPECT_FALSE(json_read::parse_into(doc, "[1,").has_value());
    EXPECT_TRUE(doc.nodes().empty());
    // Here a complete value has been read before the stray character is met, so nodes already
    // built must be dropped as well.
    EXPECT_FALSE(json_read::parse_into(doc, "[1] x").has_value());
    EXPECT_TRUE(doc.nodes().empty());
    ASSERT_TRUE(json_read::parse_into(doc, "{\"a\":\"b\"}").has_value());
    EXPECT_EQ(doc.root().child(0).text(), "b");
}

} // namespace
