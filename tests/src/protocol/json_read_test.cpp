/*
 * Checks the strict JSON reader: json_read::parse either fails or gives a Document whose nodes are
 * walked through View, starting at root(). The first tests fix which texts are accepted, how
 * members, numbers and nesting come out, and how a Document is reused. Random strings are also
 * escaped with json_write and read back. The JsonNumbers tests take very large exponents through
 * the reader, proto::ClientFrame and envelope::classify, and check that zero_exponents leaves
 * verdicts and node structure as they were. The random tests use fixed seeds, so a failure can be
 * repeated.
 */
#include "protocol/json_read.h"

#include "protocol/envelope.h"
#include "protocol/json_write.h"
#include "protocol/proto.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace json_read_test {

namespace {

using json_read::Type;
using json_read::View;

// The brackets hold nothing, so nest(1) is [] and nest(n) has n levels. The depth must not be
// negative, since the cast would make it a huge size.
std::string nest(int depth) {
    return std::string(static_cast<size_t>(depth), '[') +
           std::string(static_cast<size_t>(depth), ']');
}

TEST(JsonRead, RejectsWhatStrictJsonRefuses) {
    // Roughly in order: empty input, malformed numbers and words, broken structure, text after the
    // value, then bad string content such as raw control characters, half a surrogate pair and
    // invalid UTF-8. The case with a NUL passes its length of 3, because the plain literal would
    // end at the NUL and be the valid {}.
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
        ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().text();
        EXPECT_EQ(r->root().type(), c.type) << c.text;
    }
}

TEST(JsonRead, KeepsMembersInOrderWithDuplicatesAndResolvedKeys) {
    // The fourth key is written as an escape and must come out as t. Both b members stay, unlike
    // in envelope::classify, where the last of a repeated member counts, so code that looks up a
    // key here has to choose between them.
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
    EXPECT_FALSE(arr.child(0).has_key());
    EXPECT_EQ(root.child(2).text(), "x");
    EXPECT_TRUE(root.child(3).is_object());
    EXPECT_EQ(root.child(3).size(), 0u);
}

TEST(JsonRead, NumbersKeepTheirSourceText) {
    struct Case {
        const char *text;
        // Empty when the text is not plain digits or exceeds UINT64_MAX: 18446744073709551615
        // still reads, one more does not, and -0, 1.0 and 1e2 give nothing although their values
        // are whole.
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
    // Digits inside a string are not a number, so the answer depends on the type of the node as
    // well as on its text.
    auto s = json_read::parse("\"12\"");
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->root().digits_u64(), std::nullopt);
}

TEST(JsonRead, DepthLimitCountsTheOutermostLevel) {
    EXPECT_TRUE(json_read::parse(nest(127)).has_value());
    EXPECT_FALSE(json_read::parse(nest(128)).has_value());
    // Objects count like arrays, mixed in any order.
    std::string mixed;
    // Each round opens an object and an array, so 64 rounds give 128 levels, one past the limit of
    // 127.
    for (int i = 0; i < 64; ++i)
        mixed += "{\"a\":[";
    mixed += "1";
    for (int i = 0; i < 64; ++i)
        mixed += "]}";
    EXPECT_FALSE(json_read::parse(mixed).has_value()); // 128 levels
    json_read::Options small{3};
    EXPECT_TRUE(json_read::parse(nest(3), small).has_value());
    EXPECT_FALSE(json_read::parse(nest(4), small).has_value());
    // Far deeper than any limit: refused, not a stack overflow.
    EXPECT_FALSE(json_read::parse(nest(100000)).has_value());
}

TEST(JsonRead, SiblingsSkipWholeSubtrees) {
    // The first two elements hold nested values: child(2) must step over the contents of both to
    // reach 5, and not land on something inside them.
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
    // The view is taken before the move and names the node to take from. The test checks the
    // returned text and leaves open what s reads afterwards.
    View s = r->root().child(0);
    EXPECT_EQ(r->take_text(s), "payload");
}

// Any text, escaped by the shared writer, reads back as itself; long
// strings arrive at the handler in several parts, so this also covers the
// joining of parts around escapes.
TEST(JsonRead, EscapedTextReadsBackAsItself) {
    std::mt19937_64 rng(12345);
    const std::vector<std::string> pieces = {"a", "\"", "\\", "\n", "\t",   "\x01", "\x1f", "/",
                                             "é", "€",  "😀",  " ",  "\x7f", "zz",   "\r",   "\b"};
    for (int round = 0; round < 300; ++round) {
        std::string s;
        // The first 250 rounds join up to 63 pieces, the last 50 up to 19999. Zero is possible and
        // gives an empty key and value.
        size_t n = rng() % (round < 250 ? 64 : 20000);
        for (size_t i = 0; i < n; ++i)
            s += pieces[rng() % pieces.size()];
        std::string doc = "{\"";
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

TEST(JsonRead, LargeStringWithEscapesEverywhere) {
    std::string s;
    // A newline at every seventh place leaves runs of six letters at most, so escapes interrupt
    // the text more than 28000 times.
    for (int i = 0; i < 200000; ++i)
        s += (i % 7 == 0) ? '\n' : static_cast<char>('a' + i % 26);
    std::string doc = "[\"";
    json_write::escape_into(doc, s);
    doc += "\"]";
    auto r = json_read::parse(doc);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->root().child(0).text(), s);
}

TEST(JsonRead, ParseIntoReusesADocument) {
    json_read::Document doc;
    ASSERT_TRUE(json_read::parse_into(doc, "[1,2,3]").has_value());
    EXPECT_EQ(doc.root().size(), 3u);
    // A failed parse must not leave the nodes of the earlier success behind, or a caller could
    // read old data as the new result.
    EXPECT_FALSE(json_read::parse_into(doc, "[1,").has_value());
    EXPECT_TRUE(doc.nodes().empty());
    // Here [1] is complete before the stray x is met, so nodes already built for it must be
    // dropped too.
    EXPECT_FALSE(json_read::parse_into(doc, "[1] x").has_value());
    EXPECT_TRUE(doc.nodes().empty());
    ASSERT_TRUE(json_read::parse_into(doc, "{\"a\":\"b\"}").has_value());
    EXPECT_EQ(doc.root().child(0).text(), "b");
}

} // namespace

// Numbers whose exponent, with the places their digits shift the point,
// lies at or beyond what 32 bits hold: well-formed JSON, so read as such
// by the strict reader, ignored where a control frame ignores a member,
// refused where an integer is read, and no obstacle to classifying the
// line they stand in.
TEST(JsonNumbers, ExponentsAroundTheThirtyTwoBitEdge) {
    const std::vector<std::string> numbers = {
        "1e2147483647",
        "1e2147483648",
        "1E+2147483648",
        "1e-2147483648",
        "1e-2147483649",
        "0e99999999999999999999",
        "-0.5e99999999999999999999",
        "1.5e2147483647",
        // 20 digits before the point shift it once more: the sum overflows.
        "12345678901234567890e2147483647",
        "0.1e-2147483647",
        "0.01e-2147483647",
        "1e000000000000000000000000000001",
        "0E0000000016382061649999999996164999999999999",
    };
    for (const auto &n : numbers) {
        SCOPED_TRACE(n);
        auto doc = json_read::parse(R"({"a":")" + n + R"(","v":)" + n + "}");
        ASSERT_TRUE(doc.has_value()) << doc.error().text();
        EXPECT_EQ(doc->root().child(0).text(), n); // in a string: left alone
        EXPECT_EQ(doc->root().child(1).text(), n);
        EXPECT_EQ(doc->root().child(1).digits_u64(), std::nullopt);

        EXPECT_TRUE(proto::ClientFrame::deserialize(R"({"t":"fence","x":[)" + n + "]}"));
        EXPECT_FALSE(proto::ClientFrame::deserialize(R"({"t":"ack","rx":)" + n + R"(,"tx":0})"));

        EXPECT_EQ(envelope::classify(R"({"jsonrpc":"2.0","id":7,"result":{"v":)" + n + "}}"),
                  envelope::Envelope(envelope::Response{7}));
        // As an id the number is valid JSON but not an integer, so it counts as absent and the
        // method alone makes a Notification.
        EXPECT_EQ(envelope::classify(R"({"id":)" + n + R"(,"method":"m","p":)" + n + "}"),
                  envelope::Envelope(envelope::Notification{"m"}));
    }
    // The number grammar itself is as strict as ever.
    for (const std::string bad : {"1e", "1e+", "01e2147483648", "1e2147483648.5", "1ee5", "e5",
                                  "1e2147483648e1", "-e99999999999"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(json_read::parse("[" + bad + "]").has_value());
        // id and result are both there, but one malformed number spoils the whole line and it
        // becomes Other.
        EXPECT_EQ(envelope::classify(R"({"id":1,"result":)" + bad + "}"),
                  envelope::Envelope(envelope::Other{}));
    }
}

// Zeroing the exponents of a text changes no verdict and no structure:
// random edits of exponent-heavy lines parse after zeroing exactly when
// they parse as they are, into the same nodes.
TEST(JsonNumbers, ZeroedExponentsKeepEveryVerdict) {
    // Some strings hold text that looks like a number with an exponent, once right after an
    // escaped quote, so zeroing has to know where strings begin and end. The exponent in the third
    // seed is one more than a signed 32-bit integer holds.
    const std::string seeds[] = {
        R"({"a":[1e5,-2.5E-7,0e0],"s":"x\"1e9\\"})",
        R"([12e3,{"k":"e1","n":-0.0e+00}])",
        R"({"id":3e2147483648,"result":"1e9"})",
    };
    const char pool[] = "0123456789eE+-.\"\\,:[]{} ";
    std::mt19937 rng(11);
    int accepted = 0;
    for (int i = 0; i < 30000; ++i) {
        std::string text = seeds[i % 3];
        for (int e = 1 + int(rng() % 3); e > 0; --e) {
            const size_t at = rng() % (text.size() + 1);
            const char ch = pool[rng() % (sizeof pool - 1)];
            if (rng() % 2 && at < text.size())
                text[at] = ch;
            else
                text.insert(text.begin() + std::ptrdiff_t(at), ch);
        }
        const std::string zeroed = json_read::zero_exponents(text);
        ASSERT_EQ(zeroed.size(), text.size());
        auto a = json_read::parse(text);
        auto b = json_read::parse(zeroed);
        ASSERT_EQ(a.has_value(), b.has_value()) << text;
        if (!a) continue;
        ++accepted;
        const auto &na = a->nodes(), &nb = b->nodes();
        ASSERT_EQ(na.size(), nb.size()) << text;
        for (size_t k = 0; k < na.size(); ++k) {
            EXPECT_EQ(na[k].type, nb[k].type) << text;
            EXPECT_EQ(na[k].next, nb[k].next) << text;
            // Number text is left out, since zeroing may change it. String text must match, which
            // fails if digits inside a string were touched.
            if (na[k].type == Type::String) {
                EXPECT_EQ(View(&*a, uint32_t(k)).text(), View(&*b, uint32_t(k)).text()) << text;
            }
        }
    }
    // Without this floor the test could pass on texts that both parses refuse, comparing no nodes
    // at all.
    EXPECT_GT(accepted, 1000);
}

} // namespace json_read_test
