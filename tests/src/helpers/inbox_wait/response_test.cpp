// Reading the inbox endpoint's responses: heads, chunked bodies, verdicts.
#include "helpers/inbox_wait/response.h"

#include <gtest/gtest.h>

namespace response_test {

using inbox_wait::Verdict;

// Checks how raw response bytes become a decision for the long-poll, working from tables of
// literal responses. Parsing the head yields status, chunking, length and the remaining bytes;
// chunk decoding turns such a body into plain data; classification maps the whole response to
// wake, stop, poll again or retry. A separate completeness check says whether reading can end
// before the server closes the connection. The functions are called on complete strings without
// any socket, so each row stands alone.
TEST(ParseHead, Table) {
    struct Case {
        const char *name;
        std::string bytes;
        bool has_head;
        uint16_t status;
        bool chunked;
        std::optional<uint64_t> length;
        std::string body;
    };
    // The head ends at the first CR LF CR LF; later ones belong to the body, which may hold any
    // bytes, while the head must be UTF-8. The status must fit 16 bits, so 65535 passes and 65536
    // means no head at all. Header faults are milder: a bad length only leaves the length unset.
    // The last Content-Length line decides, good or bad, whereas one "chunked" among the transfer
    // codings is enough for good.
    const std::vector<Case> cases = {
        {"no blank line yet", "HTTP/1.1 200 OK\r\nA: b\r\n", false, 0, false, std::nullopt, ""},
        {"too short", "\r\n\r", false, 0, false, std::nullopt, ""},
        {"bare head", "\r\n\r\n", false, 0, false, std::nullopt, ""},
        {"minimal", "HTTP/1.1 204\r\n\r\n", true, 204, false, std::nullopt, ""},
        {"body after the first blank line", "HTTP/1.0 200 OK\r\n\r\nab\r\n\r\ncd", true, 200, false,
         std::nullopt, "ab\r\n\r\ncd"},
        {"plus sign and leading white space", " \tHTTP/2   +404  Not Found\r\n\r\n", true, 404,
         false, std::nullopt, ""},
        {"unicode white space between words", "HTTP/1.1\u00a0\u3000200\r\n\r\n", true, 200, false,
         std::nullopt, ""},
        {"status above 65535", "HTTP/1.1 65536 X\r\n\r\n", false, 0, false, std::nullopt, ""},
        {"status 65535", "HTTP/1.1 65535 X\r\n\r\n", true, 65535, false, std::nullopt, ""},
        {"status with letters", "HTTP/1.1 20x OK\r\n\r\n", false, 0, false, std::nullopt, ""},
        {"negative status", "HTTP/1.1 -1 OK\r\n\r\n", false, 0, false, std::nullopt, ""},
        {"no status", "HTTP/1.1\r\n\r\n", false, 0, false, std::nullopt, ""},
        {"not HTTP/", "HTTPS/1.1 200 OK\r\n\r\n", false, 0, false, std::nullopt, ""},
        {"lower-case protocol", "http/1.1 200 OK\r\n\r\n", false, 0, false, std::nullopt, ""},
        {"head not UTF-8", "HTTP/1.1 200 \xff\r\n\r\n", false, 0, false, std::nullopt, ""},
        {"body not UTF-8 is fine", "HTTP/1.1 200 OK\r\n\r\n\xff", true, 200, false, std::nullopt,
         "\xff"},
        {"headers in any case, values trimmed",
         "HTTP/1.1 200 OK\r\ntRANSFER-eNCODING:  gzip, CHUNKED \r\nCONTENT-length: +12\r\n\r\n",
         true, 200, true, 12, ""},
        {"chunked is never cleared",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n",
         true, 200, true, std::nullopt, ""},
        {"a name with a blank before the colon is another name",
         "HTTP/1.1 200 OK\r\nContent-Length : 5\r\nTransfer-Encoding :chunked\r\n\r\n", true, 200,
         false, std::nullopt, ""},
        {"a bad length clears an earlier one",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: five\r\n\r\n", true, 200, false,
         std::nullopt, ""},
        {"a later good length sets it again",
         "HTTP/1.1 200 OK\r\nContent-Length: x\r\nContent-Length: 7\r\n\r\n", true, 200, false, 7,
         ""},
        {"largest length", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\n", true,
         200, false, UINT64_MAX, ""},
        {"length past 64 bits", "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n",
         true, 200, false, std::nullopt, ""},
        {"lines without a colon are ignored", "HTTP/1.1 200 OK\r\ngarbage\r\n\r\n", true, 200,
         false, std::nullopt, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto head = inbox_wait::parse_head(c.bytes);
        // Fatal, so the fields below are read only when a head was both expected and found.
        ASSERT_EQ(head.has_value(), c.has_head);
        if (!head) continue;
        EXPECT_EQ(head->status, c.status);
        EXPECT_EQ(head->chunked, c.chunked);
        EXPECT_EQ(head->content_length, c.length);
        EXPECT_EQ(head->body, c.body);
    }
}

TEST(DecodeChunked, Table) {
    struct Case {
        const char *name;
        std::string body;
        std::optional<std::string> data;
    };
    // Sizes are hexadecimal, with an optional plus sign, surrounding blanks and an ignored
    // extension: "3;name=v" takes "abc" and "+A " takes the ten digits after it, 13 bytes in all.
    // Data counts only once the zero-size line is complete. For the wrap-around rows,
    // fffffffffffffffe plus 2 for the CR LF is 0 in 64 bits, which would wrongly seem to fit into
    // the few bytes left.
    const std::vector<Case> cases = {
        {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello"},
        {"nothing needed after the zero line", "5\r\nhello\r\n0\r\n", "hello"},
        {"extensions, case and plus", "3;name=v\r\nabc\r\n+A \r\n0123456789\r\n0;x\r\n",
         "abc0123456789"},
        {"white space around the size", " \t2 \r\nhi\r\n 0\r\n", "hi"},
        {"trailers are not looked at", "1\r\nx\r\n0\r\nX-Trailer: \xff\r\n", "x"},
        {"empty", "", std::nullopt},
        {"size line unfinished", "5", std::nullopt},
        {"chunk unfinished", "5\r\nhel", std::nullopt},
        {"chunk without its CR LF yet", "5\r\nhello", std::nullopt},
        {"no zero chunk yet", "5\r\nhello\r\n", std::nullopt},
        {"bad size", "z\r\nx\r\n0\r\n", std::nullopt},
        {"empty size", "\r\nx\r\n0\r\n", std::nullopt},
        {"size line not UTF-8", "1\xff\r\nx\r\n0\r\n", std::nullopt},
        {"wrong bytes after a chunk", "1\r\nxy\r\n0\r\n", std::nullopt},
        {"size past 64 bits", "10000000000000000\r\nx\r\n", std::nullopt},
        // Sizes near 2^64 must not wrap around when compared with what is left.
        {"largest size", "ffffffffffffffff\r\nabc\r\n0\r\n", std::nullopt},
        {"size that wraps with the CR LF", "fffffffffffffffe\r\nabc\r\n0\r\n", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(inbox_wait::decode_chunked(c.body), c.data);
        // Completeness must agree with decoding in every row. A malformed body therefore never
        // counts as complete, just like an unfinished one.
        EXPECT_EQ(inbox_wait::chunked_complete(c.body), c.data.has_value());
    }
}

TEST(ClassifyResponse, Table) {
    using K = Verdict::Kind;
    // Always announces the true body size, so rows built with it depend on status and JSON alone.
    // Rows about wrong, missing or competing lengths spell out their bytes.
    auto with_length = [](int status, const std::string &body) {
        return "HTTP/1.1 " + std::to_string(status) +
               " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    struct Case {
        const char *name;
        std::string bytes;
        Verdict want;
    };
    // The status decides first: a 403 stops even when its body holds a wake text, and a 204 polls
    // again without looking for a body. Under 200, a wake string wakes, null stops, and any other
    // type or a missing key is retried. The body is cut to its length before parsing, so 12 of the
    // bytes in {"wake":"a"}garbage form valid JSON. Chunking overrides a length: size "c" is 12
    // bytes, although the header says 3.
    const std::vector<Case> cases = {
        {"nothing received", "", {K::Retry, ""}},
        {"no head", "HTTP/1.1 200 OK\r\n", {K::Retry, ""}},
        {"401", with_length(401, ""), {K::Stop, ""}},
        {"403", with_length(403, "{\"wake\":\"x\"}"), {K::Stop, ""}},
        {"404", "HTTP/1.1 404 Not Found\r\n\r\n", {K::Stop, ""}},
        {"204", "HTTP/1.1 204 No Content\r\n\r\n", {K::PollAgain, ""}},
        {"500", with_length(500, ""), {K::Retry, ""}},
        {"302", with_length(302, ""), {K::Retry, ""}},
        {"wake text", with_length(200, R"({"wake":"news for you"})"), {K::Wake, "news for you"}},
        {"empty wake text", with_length(200, R"( {"wake":""} )"), {K::Wake, ""}},
        {"the last of repeated keys",
         with_length(200, R"({"wake":null,"wake":"b"})"),
         {K::Wake, "b"}},
        {"wake null", with_length(200, R"({"wake":null})"), {K::Stop, ""}},
        {"wake a number", with_length(200, R"({"wake":5})"), {K::Retry, ""}},
        {"wake missing", with_length(200, R"({"other":"x"})"), {K::Retry, ""}},
        {"an array", with_length(200, R"([{"wake":"x"}])"), {K::Retry, ""}},
        {"not JSON", with_length(200, "wake"), {K::Retry, ""}},
        {"only the first content-length bytes",
         "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n{\"wake\":\"a\"}garbage",
         {K::Wake, "a"}},
        {"fewer bytes than the length",
         "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"wake\":\"a\"}",
         {K::Retry, ""}},
        {"no length: everything after the head",
         "HTTP/1.1 200 OK\r\n\r\n{\"wake\":\"all\"}\n",
         {K::Wake, "all"}},
        {"chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
         "chunked\r\n\r\n4\r\n{\"wa\r\n9\r\nke\":\"ch\"}\r\n0\r\n\r\n",
         {K::Wake, "ch"}},
        {"chunked wins over a length",
         "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
         "c\r\n{\"wake\":\"c\"}\r\n0\r\n",
         {K::Wake, "c"}},
        {"chunked and unfinished",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n{\"wa",
         {K::Retry, ""}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Compares the kind and the text together, so verdicts other than a wake must also carry
        // an empty text.
        EXPECT_EQ(inbox_wait::classify_response(c.bytes), c.want);
    }
}

TEST(ResponseComplete, ByStatusChunkingAndLength) {
    struct Case {
        const char *name;
        std::string bytes;
        bool complete;
    };
    // A 204 is complete with its head, even if it announces 9 bytes, since waiting for them would
    // hang on an open connection. With neither length nor chunking the answer is false, although
    // "{}" is already whole JSON: more bytes could follow until the server closes. The largest
    // length, 2^64 - 1, must not wrap and look reached after 2 bytes.
    const std::vector<Case> cases = {
        {"204 without a length", "HTTP/1.1 204 X\r\n\r\n", true},
        {"204 with a length it never sends", "HTTP/1.1 204 X\r\nContent-Length: 9\r\n\r\n", true},
        {"length reached", "HTTP/1.1 200 X\r\nContent-Length: 2\r\n\r\nab", true},
        {"length not reached", "HTTP/1.1 200 X\r\nContent-Length: 3\r\n\r\nab", false},
        {"largest length", "HTTP/1.1 200 X\r\nContent-Length: 18446744073709551615\r\n\r\nab",
         false},
        {"no length: only the end of the connection", "HTTP/1.1 200 X\r\n\r\n{}", false},
        {"chunked with its zero chunk", "HTTP/1.1 200 X\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n",
         true},
        {"chunked without", "HTTP/1.1 200 X\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n",
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto head = inbox_wait::parse_head(c.bytes);
        // Completeness is asked of a parsed head, so each row needs a valid one. A failure here
        // ends the whole test before the empty result is dereferenced.
        ASSERT_TRUE(head);
        EXPECT_EQ(inbox_wait::response_complete(*head), c.complete);
    }
}

} // namespace response_test
