/*
 * Checks envelope::classify, which sorts one line of JSON-RPC into Request, Notification, Response
 * or Other by its top-level method, id, result and error members. A table fixes the rules case by
 * case, and two further tests cover repeated calls and very long strings. classify_document then
 * applies the same rules to a document parsed by Boost.JSON, and random edits of valid lines must
 * classify alike both ways. The last test feeds envelopes to IdHwm, which keeps the largest
 * numeric id seen.
 */
#include "protocol/envelope.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <random>

#include <string>
#include <vector>

namespace envelope_test {

using envelope::Envelope;
using envelope::Notification;
using envelope::Other;
using envelope::Request;
using envelope::Response;

namespace {

// The empty innermost pair counts as a level: 126 pairs placed inside an object make 127 levels,
// 127 pairs make 128.
std::string nested(int levels, char open, char close) {
    return std::string(levels, open) + std::string(levels, close);
}

struct Case {
    std::string line;
    Envelope expected;
};

TEST(Envelope, ClassifiesLines) {
    // A string method decides first: with a usable id it makes a Request, without one a
    // Notification, whatever result or error say. Failing that, a usable id beside result or error
    // makes a Response, even if their value is null. An id is usable if it is a string or an
    // integer that fits int64, so 1.0 and 9223372036854775808 count as no id.
    const std::vector<Case> cases = {
        {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})", Request{"initialize", 1}},
        {R"({"jsonrpc":"2.0","method":"update"})", Notification{"update"}},
        {R"({"method":"update","id":null})", Notification{"update"}},
        {R"({"jsonrpc":"2.0","id":"abc","result":null})", Response{"abc"}},
        {R"({"id":-3,"error":{}})", Response{-3}},
        {R"({"id":7})", Other{}},
        {R"({"id":null,"error":{}})", Other{}},
        {R"({"id":1.0,"result":1})", Other{}},
        {R"({"id":1e2,"result":1})", Other{}},
        {R"({"id":9223372036854775808,"result":1})", Other{}},
        {R"({"id":9223372036854775807,"result":1})", Response{INT64_MAX}},
        {R"({"id":-9223372036854775808,"result":1})", Response{INT64_MIN}},
        {R"({"id":-9223372036854775809,"result":1})", Other{}},
        {R"({"id":-0,"result":1})", Response{0}},
        {R"({"id":true,"result":1})", Other{}},
        {R"({"id":[1],"result":1})", Other{}},
        {R"({"id":{"n":1},"result":1})", Other{}},
        {R"({"method":5,"id":2,"result":true})", Response{2}},
        {R"({"method":"m","id":4,"result":{}})", Request{"m", 4}},
        {R"({"method":"","id":"x"})", Request{"", "x"}},
        {R"({"method":"a","error":1})", Notification{"a"}},
        {R"({"method":null,"id":1,"error":null})", Response{1}},
        // Escapes are resolved in keys and values.
        {R"({"met\u0068od":"a\nb","id":"\u00e9"})", Request{"a\nb", "\xc3\xa9"}},
        // Only the top level counts.
        {R"({"params":{"method":"x","id":1},"result":1})", Other{}},
        {R"({"x":[{"id":1}],"id":2,"error":0})", Response{2}},
        // A repeated member counts with its last value.
        {R"({"method":"a","method":"b"})", Notification{"b"}},
        {R"({"method":"a","method":1})", Other{}},
        {R"({"id":1,"id":"s","result":0})", Response{"s"}},
        {R"({"id":1,"id":null,"result":0})", Other{}},
        // White space around the value.
        {" \t{\"method\":\"m\"}\r\n ", Notification{"m"}},
        // Not a JSON object.
        {"", Other{}},
        {"not json", Other{}},
        {R"([{"method":"m"}])", Other{}},
        {"42", Other{}},
        {R"("method")", Other{}},
        {"null", Other{}},
        {R"({"method":"m"} x)", Other{}},
        {R"({"method":"m"}{})", Other{}},
        {R"({"method":"m",})", Other{}},
        {R"({"method":"m"/*c*/})", Other{}},
        {R"({"method":"m")", Other{}},
        {"{\"method\":\"\xff\"}", Other{}},
        {R"({"method":"\ud800"})", Other{}},
        // Nesting: 127 levels are a document, 128 are not.
        {R"({"method":"m","p":)" + nested(126, '[', ']') + "}", Notification{"m"}},
        {R"({"method":"m","p":)" + nested(127, '[', ']') + "}", Other{}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(envelope::classify(c.line), c.expected) << c.line.substr(0, 80);
    }
}

// The first line ends with its object still open and the second fails at the depth limit; the
// third must show no trace of either.
TEST(Envelope, ParserIsReusableAfterAFailure) {
    EXPECT_EQ(envelope::classify(R"({"method":"m")"), Envelope(Other{}));
    EXPECT_EQ(envelope::classify(nested(200, '[', ']')), Envelope(Other{}));
    EXPECT_EQ(envelope::classify(R"({"method":"m","id":3})"), Envelope(Request{"m", 3}));
}

TEST(Envelope, LongStringsAndKeysSplitAcrossParts) {
    std::string big(100000, 'x');
    EXPECT_EQ(envelope::classify(R"({"method":")" + big + R"(","id":")" + big + R"("})"),
              Envelope(Request{big, big}));
    // methodx begins with the wanted key but is another member, so a match on the prefix would
    // turn this Response into a Request.
    EXPECT_EQ(envelope::classify(R"({")" + big + R"(":1,"methodx":"a","id":1,"result":2})"),
              Envelope(Response{1}));
}

// The same rules applied to a whole parsed document.
Envelope classify_document(const std::string &line) {
    boost::json::parse_options opt;
    // Matches the limit of 127 levels that the table above pins down; the default of Boost.JSON is
    // 32.
    opt.max_depth = 127;
    boost::json::error_code ec;
    auto v = boost::json::parse(line, ec, {}, opt);
    if (ec || !v.is_object()) return Other{};
    const auto &o = v.get_object();
    std::optional<std::string> method;
    if (auto *m = o.if_contains("method"); m && m->is_string())
        method = std::string(m->get_string());
    std::optional<envelope::Id> id;
    if (auto *i = o.if_contains("id")) {
        // Boost.JSON stores an integer above INT64_MAX as uint64 and 1e2 as a double, so neither
        // sets the id and the line is judged as having none.
        if (i->is_int64()) id = i->get_int64();
        if (i->is_string()) id = std::string(i->get_string());
    }
    bool answer = o.contains("result") || o.contains("error");
    if (method && id) return Request{*method, *id};
    if (method) return Notification{*method};
    if (id && answer) return Response{*id};
    return Other{};
}

// Random edits of JSON-RPC lines: the streaming classifier agrees with
// classifying the parsed document.
TEST(Envelope, AgreesWithTheParsedDocumentOnMutatedLines) {
    const std::string seeds[] = {
        R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"a":[1,2,{"id":3}]}})",
        R"({"jsonrpc":"2.0","id":"r-1","result":{"method":"x","ok":true}})",
        R"({"method":"session/update","params":{"u":"\u00e9\n"}})",
        R"({"id":-7,"error":{"code":-32600,"message":"bad"}})",
    };
    const char pool[] = "{}[],:\"\\ 0123456789.eE+-truefalsnidmethodresulterror";
    std::mt19937 rng(9);
    int kinds[4] = {};
    for (int i = 0; i < 40000; ++i) {
        std::string line = seeds[i % 4];
        int edits = 1 + int(rng() % 3);
        for (int e = 0; e < edits; ++e) {
            // The position may equal the length: an insertion then appends, while a replacement or
            // an erasure does nothing.
            std::size_t at = rng() % (line.size() + 1);
            // The minus one keeps the terminating NUL of pool out of the draw.
            char ch = pool[rng() % (sizeof pool - 1)];
            switch (rng() % 3) {
            case 0:
                if (at < line.size()) line[at] = ch;
                break;
            case 1:
                line.insert(line.begin() + std::ptrdiff_t(at), ch);
                break;
            default:
                if (at < line.size()) line.erase(at, 1);
            }
        }
        auto got = envelope::classify(line);
        ASSERT_EQ(got, classify_document(line)) << line;
        ++kinds[got.index()];
    }
    // Guards against a run that agrees only because the edits broke nearly every line: each of the
    // four alternatives must turn up more than 100 times in 40000.
    for (int k : kinds)
        EXPECT_GT(k, 100);
}

TEST(IdHwm, RisesOnlyWithLargerNumericIds) {
    envelope::IdHwm mark{5};
    mark.observe(Response{-3});
    EXPECT_EQ(mark.value, 5);
    mark.observe(Request{"m", 7});
    EXPECT_EQ(mark.value, 7);
    // A string id leaves the mark alone, even when its text reads as a number larger than 7.
    mark.observe(Request{"m", "9"});
    EXPECT_EQ(mark.value, 7);
    mark.observe(Notification{"m"});
    mark.observe(Other{});
    EXPECT_EQ(mark.value, 7);
    mark.observe(envelope::classify(R"({"id":9223372036854775807,"result":1})"));
    EXPECT_EQ(mark.value, INT64_MAX);

    envelope::IdHwm fresh;
    fresh.observe(Response{-1});
    EXPECT_EQ(fresh.value, 0) << "a mark starts at 0 and never goes below it";
}

} // namespace

} // namespace envelope_test
