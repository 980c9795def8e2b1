/*
 * Checks how single lines of JSON text are sorted into requests, notifications, responses and
 * everything else, and how a high-water mark follows the numeric ids in them. A table pairs each
 * line with the value classify must return, compared by equality, so the id and method count as
 * well as the kind. Two more tests cover calls made after a failed one and strings of 100,000
 * bytes. The last test feeds messages to one mark in sequence, so its later expectations rest on
 * the earlier observations.
 */
#include "envelope.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using envelope::Envelope;
using envelope::Notification;
using envelope::Other;
using envelope::Request;
using envelope::Response;

namespace {

// Both runs have the same length, so the text is balanced: nested(2, '[', ']') gives "[[]]".
std::string nested(int levels, char open, char close) {
    return std::string(levels, open) + std::string(levels, close);
}

struct Case {
    std::string line;
    Envelope expected;
};

TEST(Envelope, ClassifiesLines) {
    // An id counts when it is a string or an integer that fits in 64 signed bits and is written
    // without fraction or exponent, so 1.0 and 1e2 give Other. In the nesting rows the outer brace
    // is a level too: nested(126) makes 127 in all, nested(127) makes 128.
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
    // The nesting rows run to more than 250 bytes, so a failure prints just the start of the line.
    for (const auto &c : cases) {
        EXPECT_EQ(envelope::classify(c.line), c.expected) << c.line.substr(0, 80);
    }
}

TEST(Envelope, ParserIsReusableAfterAFailure) {
    EXPECT_EQ(envelope::classify(R"({"method":"m")"), Envelope(Other{}));
    // Fails with many arrays still open, so any state left behind by it would show in the next
    // call.
    EXPECT_EQ(envelope::classify(nested(200, '[', ']')), Envelope(Other{}));
    EXPECT_EQ(envelope::classify(R"({"method":"m","id":3})"), Envelope(Request{"m", 3}));
}

TEST(Envelope, LongStringsAndKeysSplitAcrossParts) {
    std::string big(100000, 'x');
    EXPECT_EQ(envelope::classify(R"({"method":")" + big + R"(","id":")" + big + R"("})"),
              Envelope(Request{big, big}));
    // The long key must not hide the members after it, and "methodx" must not pass for "method"
    // because it begins alike: that would give a Request with id 1.
    EXPECT_EQ(envelope::classify(R"({")" + big + R"(":1,"methodx":"a","id":1,"result":2})"),
              Envelope(Response{1}));
}

TEST(IdHwm, RisesOnlyWithLargerNumericIds) {
    envelope::IdHwm mark{5};
    mark.observe(Response{-3});
    EXPECT_EQ(mark.value, 5);
    mark.observe(Request{"m", 7});
    EXPECT_EQ(mark.value, 7);
    // A string id is left out even when its text reads as a larger number: "9" does not lift the
    // mark from 7.
    mark.observe(Request{"m", "9"});
    EXPECT_EQ(mark.value, 7);
    mark.observe(Notification{"m"});
    mark.observe(Other{});
    EXPECT_EQ(mark.value, 7);
    // The largest 64-bit id must be taken as it is, without wrapping.
    mark.observe(envelope::classify(R"({"id":9223372036854775807,"result":1})"));
    EXPECT_EQ(mark.value, INT64_MAX);

    envelope::IdHwm fresh;
    fresh.observe(Response{-1});
    EXPECT_EQ(fresh.value, 0) << "a mark starts at 0 and never goes below it";
}

} // namespace
