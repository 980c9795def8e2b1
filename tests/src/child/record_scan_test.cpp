/*
 * Feeds JSON records to child::RecordScan, whole or in pieces, and checks what it decides: replace
 * a notification, answer in place of a response, drop the record, or call it unrelayable. The
 * table from cases() drives both the outcome test and the split test, and substitute and
 * error_response build the expected texts from the record's length in bytes. The remaining tests
 * cover the nesting limit, the byte count, agreement with Boost.JSON on well-formedness, and
 * ScalarState stepped on its own.
 */
#include "child/record_scan.h"
#include "protocol/json_read.h"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace record_scan_test {

using child::RecordScan;
using Kind = RecordScan::OutcomeKind;

namespace {

// outcome() is called on an rvalue and uses the scan up, so each record needs a new RecordScan.
RecordScan::Outcome scan_whole(std::string_view record) {
    RecordScan scan;
    scan.feed(record);
    return std::move(scan).outcome();
}

// Feeds the record in pieces cut at the given offsets.
RecordScan::Outcome scan_split(std::string_view record, std::vector<std::size_t> cuts) {
    // The cuts must be in ascending order and within the record, since cut - at would wrap below
    // zero otherwise. A cut at 0 or at the record's end is allowed and feeds an empty piece.
    RecordScan scan;
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
        scan.feed(record.substr(at, cut - at));
        at = cut;
    }
    scan.feed(record.substr(at));
    return std::move(scan).outcome();
}

std::string n_of(std::size_t n) { return std::to_string(n); }

// The members come without their own braces; the three closing braces end update, params and the
// record.
std::string tool_update(std::string update_members) {
    return R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s-1","update":{)" +
           update_members + "}}}";
}

// The expected text is compared byte for byte, so the key order matters: _meta, kind,
// sessionUpdate, status, title, toolCallId. kind therefore goes into optional_before, status and
// title into optional_after, and each optional member brings its own trailing comma. The session
// id is fixed, so a record expecting this text must use s-1.
std::string substitute(std::size_t bytes, std::string optional_before, std::string session_update,
                       std::string optional_after, std::string tool_call_id = "t-9") {
    return R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s-1","update":{"_meta":{"dorvane/outputTooLarge":{"bytes":)" +
           n_of(bytes) + "}}," + optional_before + R"("sessionUpdate":")" + session_update + "\"," +
           optional_after + R"("toolCallId":")" + tool_call_id + "\"}}}";
}

// id is spliced in as JSON text, so a string id is passed with its quotes. The J delimiter is
// needed because the message itself contains a parenthesis followed by a quote, which would end a
// plain raw string. -32603 is JSON-RPC's internal error code.
std::string error_response(std::size_t bytes, std::string id) {
    return R"J({"error":{"code":-32603,"message":"Agent response too large to relay ()J" +
           n_of(bytes) + R"J( bytes)"},"id":)J" + id + R"J(,"jsonrpc":"2.0"})J";
}

struct Case {
    std::string name;
    std::string record;
    // text stays null for outcomes that carry no substitute. Where it is set, it receives the
    // record's full size, the number the substitute reports.
    Kind kind;
    // Expected substitute text; built from the record's length when needed.
    std::string (*text)(std::size_t total) = nullptr;
};

// Far longer than the 1,024 bytes an id token may take, so a value like this has to be checked
// without being kept whole. The bound counts the token as written, with quotes and escapes: 1,022
// letters and two quotes make 1,024 and pass, 1,023 letters make 1,025 and fail; 1,020 letters, a
// two-byte \n and the quotes just fit.
const std::string kBig(5000, 'x');

// The members at the top level decide the outcome. A method without an id is a notification,
// replaced when it is a session/update for a tool call with usable ids and dropped otherwise. A
// usable id without a method is a response and gets an error in its place. Both together make a
// request, which is unrelayable, as is a record with neither or one that is malformed.
std::vector<Case> cases() {
    // Many malformed records below carry a method and no id on purpose: were the syntax accepted,
    // they would come out as DropNotification, so Unrelayable shows that the syntax was refused.
    // For example, "p":01 is unrelayable, while the closed list of valid scalars is dropped.
    return {
        {"full tool call update",
         tool_update(
             R"("sessionUpdate":"tool_call_update","toolCallId":"t-9","status":"completed","title":"Read","kind":"read","content":[{"type":"text","text":")" +
             kBig + R"("}],"rawOutput":{"x":[1,2.5e-3,true,null]})"),
         Kind::SubstituteNotification,
         [](std::size_t n) {
             // Only the short members survive: content and rawOutput are left out, and kind moves
             // ahead of sessionUpdate although the record has it last of the three.
             return substitute(n, R"("kind":"read",)", "tool_call_update",
                               R"("status":"completed","title":"Read",)");
         }},
        {"tool call with status only",
         tool_update(R"("sessionUpdate":"tool_call","toolCallId":"t-9","status":"pending","x":")" +
                     kBig + "\""),
         Kind::SubstituteNotification,
         [](std::size_t n) { return substitute(n, "", "tool_call", R"("status":"pending",)"); }},
        {"repeated update key keeps the last value",
         tool_update(
             R"("title":"one","sessionUpdate":"tool_call","toolCallId":"t-1","title":"two","toolCallId":"t-9")"),
         Kind::SubstituteNotification,
         [](std::size_t n) { return substitute(n, "", "tool_call", R"("title":"two",)"); }},
        {"escapes are resolved and written again",
         R"( {"method":"session\/update","params":{"sessi\u006fnId":"s-1","update":{"sessionUpdate":"tool_call","toolCallId":"t-9","title":"a\"b\n\u00e9\ud83d\ude00"}}} )"
         "\r\n",
         Kind::SubstituteNotification,
         [](std::size_t n) {
             return substitute(n, "", "tool_call",
                               "\"title\":\"a\\\"b\\n\xc3\xa9\xf0\x9f\x98\x80\",");
         }},
        {"update before sessionId",
         R"({"params":{"update":{"toolCallId":"t-9","sessionUpdate":"tool_call"},"sessionId":"s-1"},"method":"session/update"})",
         Kind::SubstituteNotification,
         [](std::size_t n) { return substitute(n, "", "tool_call", ""); }},
        {"other session update is dropped",
         tool_update(R"("sessionUpdate":"agent_message_chunk","toolCallId":"t-9")"),
         Kind::DropNotification},
        {"missing tool call id is dropped", tool_update(R"("sessionUpdate":"tool_call")"),
         Kind::DropNotification},
        {"oversized session id is dropped",
         R"({"method":"session/update","params":{"sessionId":")" + std::string(1023, 's') +
             R"(","update":{"sessionUpdate":"tool_call","toolCallId":"t"}}})",
         Kind::DropNotification},
        {"other notification is dropped",
         R"({"jsonrpc":"2.0","method":"log","params":[")" + kBig + "\"]}", Kind::DropNotification},
        {"update outside params does not count",
         R"({"method":"session/update","sessionId":"s","update":{"sessionUpdate":"tool_call","toolCallId":"t"}})",
         Kind::DropNotification},
        {"non-string method still makes it a notification", R"({"method":5,"params":{}})",
         Kind::DropNotification},
        {"request cannot be replaced", R"({"method":"m","id":1,"params":")" + kBig + "\"}",
         Kind::Unrelayable},
        {"string id response", R"({"jsonrpc":"2.0","id":"abc","result":")" + kBig + "\"}",
         Kind::SubstituteResponse, [](std::size_t n) { return error_response(n, R"("abc")"); }},
        {"numeric id response", R"({"id":-42,"result":{"a":[")" + kBig + "\"]}}",
         Kind::SubstituteResponse, [](std::size_t n) { return error_response(n, "-42"); }},
        {"number id keeps its text", R"({"result":0,"id":1.5e3})", Kind::SubstituteResponse,
         [](std::size_t n) { return error_response(n, "1.5e3"); }},
        {"id with an exponent beyond 32 bits keeps its text",
         R"({"id":0E0000000016382061649999999996164999999999999,"result":1})",
         Kind::SubstituteResponse,
         [](std::size_t n) {
             // The id must be copied as text: reading it as a number would give zero and lose the
             // digits, and its exponent does not fit an integer.
             return error_response(n, "0E0000000016382061649999999996164999999999999");
         }},
        {"later id replaces earlier", R"({"id":1,"result":0,"id":"z"})", Kind::SubstituteResponse,
         [](std::size_t n) { return error_response(n, R"("z")"); }},
        {"string id needing escapes", R"({"id":"a\\b\u0001","error":{}})", Kind::SubstituteResponse,
         [](std::size_t n) { return error_response(n, R"("a\\b\u0001")"); }},
        {"null id", R"({"id":null,"result":")" + kBig + "\"}", Kind::Unrelayable},
        {"later null id clears it", R"({"id":3,"id":null,"result":1})", Kind::Unrelayable},
        {"boolean id", R"({"id":true,"result":1})", Kind::Unrelayable},
        {"id token over 1,024 bytes", R"({"id":")" + std::string(1023, 'i') + R"(","result":1})",
         Kind::Unrelayable},
        {"id token of exactly 1,024 bytes",
         R"({"id":")" + std::string(1022, 'i') + R"(","result":1})", Kind::SubstituteResponse,
         [](std::size_t n) { return error_response(n, "\"" + std::string(1022, 'i') + "\""); }},
        {"escape ending a 1,024-byte token",
         R"({"id":")" + std::string(1020, 'i') + R"(\n","result":1})", Kind::SubstituteResponse,
         [](std::size_t n) { return error_response(n, "\"" + std::string(1020, 'i') + "\\n\""); }},
        {"escape filling the buffer before the quote",
         R"({"id":")" + std::string(1021, 'i') + R"(\n","result":1})", Kind::Unrelayable},
        {"escape crossing the 1,024-byte bound",
         R"({"id":")" + std::string(1022, 'i') + R"(\n","result":1})", Kind::Unrelayable},
        {"no method and no id", R"({"result":")" + kBig + "\"}", Kind::Unrelayable},
        {"id below the top level", R"({"result":{"id":1}})", Kind::Unrelayable},
        // Scalars.
        {"valid scalars", R"({"method":"m","p":[-0,0.5e-3,true,null,false,1E+9,12])",
         Kind::Unrelayable},
        {"valid scalars closed", R"({"method":"m","p":[-0,0.5e-3,true,null,false,1E+9,12]})",
         Kind::DropNotification},
        {"leading zero", R"({"method":"m","p":01})", Kind::Unrelayable},
        {"lone minus", R"({"method":"m","p":-})", Kind::Unrelayable},
        {"bare dot", R"({"method":"m","p":1.})", Kind::Unrelayable},
        {"bare exponent", R"({"method":"m","p":1e})", Kind::Unrelayable},
        {"plus sign", R"({"method":"m","p":+1})", Kind::Unrelayable},
        {"leading dot", R"({"method":"m","p":.5})", Kind::Unrelayable},
        {"short literal", R"({"method":"m","p":nul})", Kind::Unrelayable},
        {"long literal", R"({"method":"m","p":truee})", Kind::Unrelayable},
        {"scalar then string", R"({"method":"m","p":1"x"})", Kind::Unrelayable},
        {"oversized number", R"({"method":"m","p":)" + std::string(3000, '7') + "}",
         Kind::DropNotification},
        // Structure.
        {"two objects", R"({"method":"m"}{"method":"m"})", Kind::Unrelayable},
        {"array", R"([{"method":"m"}])", Kind::Unrelayable},
        {"white space around", " \t\r\n{\"method\":\"m\"} \t\r\n", Kind::DropNotification},
        {"trailing comma in object", R"({"method":"m",})", Kind::Unrelayable},
        {"trailing comma in array", R"({"method":"m","p":[1,]})", Kind::Unrelayable},
        {"missing colon", R"({"method" "m"})", Kind::Unrelayable},
        {"unclosed", R"({"method":"m")", Kind::Unrelayable},
        {"empty", "", Kind::Unrelayable},
        {"key without value", R"({"method":"m","p"})", Kind::Unrelayable},
        {"mismatched close", R"({"method":"m","p":[}])", Kind::Unrelayable},
        {"empty containers", R"({"method":"m","p":[{},[],{"a":[]}]})", Kind::DropNotification},
        // Strings.
        {"raw control byte deep",
         R"({"method":"m","p":[[[["a)"
         "\x01"
         R"("]]]]})",
         Kind::Unrelayable},
        {"raw unit separator", "{\"method\":\"m\",\"p\":\"a\x1f\"}", Kind::Unrelayable},
        {"raw tab in a long string", R"({"method":"m","p":")" + kBig + "\t\"}", Kind::Unrelayable},
        {"bad escape", R"({"method":"m","p":"\x"})", Kind::Unrelayable},
        {"bad escape deep", R"({"method":"m","p":[[[["\x"]]]]})", Kind::Unrelayable},
        {"non-hex after u", R"({"method":"m","p":[[[["\u12g4"]]]]})", Kind::Unrelayable},
        {"quote inside unicode escape", R"({"method":"m","p":"\u12"}")", Kind::Unrelayable},
        {"ends inside a string", R"({"method":"m","p":"abc)", Kind::Unrelayable},
        {"escaped quote does not end", R"({"method":"m","p":"a\"b\\"})", Kind::DropNotification},
        {"invalid UTF-8 in a decoded value", "{\"method\":\"m\",\"p\":\"\xff\"}",
         Kind::Unrelayable},
        {"lone surrogate in a decoded value", R"({"method":"m","p":"\ud800"})", Kind::Unrelayable},
    };
}

TEST(RecordScan, OutcomesAndSubstituteTexts) {
    for (const auto &c : cases()) {
        auto got = scan_whole(c.record);
        EXPECT_EQ(int(got.kind), int(c.kind)) << c.name;
        // The count has to run to the end even for a record that is refused early, such as one
        // that opens with an array.
        EXPECT_EQ(got.bytes, c.record.size()) << c.name;
        if (c.text) {
            EXPECT_EQ(got.text, c.text(c.record.size())) << c.name;
            // Well-formed as the daemon and its clients read JSON.
            auto doc = json_read::parse(got.text);
            EXPECT_TRUE(doc && doc->root().is_object()) << c.name;
        } else {
            EXPECT_EQ(got.text, "") << c.name;
        }
    }
}

// Any way of cutting the record into feed calls gives the same outcome.
TEST(RecordScan, AnySplitGivesTheSameOutcome) {
    // The fixed seed makes the random cuts the same on every run, so a failure can be repeated.
    std::mt19937 rng(3);
    for (const auto &c : cases()) {
        auto whole = scan_whole(c.record);
        const std::size_t n = c.record.size();
        // Every single cut point, for short records.
        if (n < 400) {
            // Includes both ends, 0 and n, where one of the two pieces is empty. This makes n + 1
            // scans of n bytes each, which is why it is kept to short records.
            for (std::size_t cut = 0; cut <= n; ++cut) {
                auto got = scan_split(c.record, {cut});
                ASSERT_EQ(got.kind, whole.kind) << c.name << " cut at " << cut;
                ASSERT_EQ(got.text, whole.text) << c.name << " cut at " << cut;
            }
        }
        // Byte at a time.
        std::vector<std::size_t> every(n);
        // The cuts 0, 1, ..., n - 1 give an empty piece and then single bytes. With n = 3 the
        // feeds are "", byte 0, byte 1 and byte 2, the last one coming from scan_split's final
        // feed.
        for (std::size_t i = 0; i < n; ++i)
            every[i] = i;
        auto bytes = scan_split(c.record, every);
        EXPECT_EQ(bytes.kind, whole.kind) << c.name;
        EXPECT_EQ(bytes.text, whole.text) << c.name;
        // Random cuts.
        for (int round = 0; round < 20; ++round) {
            std::vector<std::size_t> cuts;
            for (std::size_t at = 0; at < n;) {
                // Steps of 1 to 40 bytes keep the cuts strictly ascending, as scan_split needs. A
                // step that reaches n is not recorded, because the final feed takes the rest
                // anyway.
                at += 1 + rng() % 40;
                if (at < n) cuts.push_back(at);
            }
            auto got = scan_split(c.record, cuts);
            EXPECT_EQ(got.kind, whole.kind) << c.name;
            EXPECT_EQ(got.text, whole.text) << c.name;
        }
    }
}

TEST(RecordScan, NestingLimit) {
    // Builds a record with exactly this many containers open at its deepest point: nested(128) is
    // the object with 127 arrays inside p.
    auto nested = [](int containers) {
        // The top-level object counts as the first container.
        std::string inner = std::string(containers - 1, '[') + std::string(containers - 1, ']');
        return R"({"method":"m","p":)" + inner + "}";
    };
    EXPECT_EQ(scan_whole(nested(128)).kind, Kind::DropNotification);
    EXPECT_EQ(scan_whole(nested(129)).kind, Kind::Unrelayable);
    // A depth far past the limit must end in the same outcome as one level too many.
    EXPECT_EQ(scan_whole(nested(5000)).kind, Kind::Unrelayable);
    std::string objects = R"({"method":"m")";
    // Opens 127 objects, each inside the one before, so with the outer one 128 closing braces are
    // needed. The member "a" comes first in each, which keeps the comma before the next "o" valid.
    for (int i = 1; i < 128; ++i)
        objects += R"(,"o":{"a":1)";
    objects += std::string(128, '}');
    EXPECT_EQ(scan_whole(objects).kind, Kind::DropNotification);
}

TEST(RecordScan, CountsEveryByteFed) {
    // A giant string straddling feed calls, its token far beyond the buffer.
    std::string head = R"({"id":7,"result":{"text":")";
    std::string chunk(1 << 16, 'y');
    RecordScan scan;
    scan.feed(head);
    std::uint64_t total = head.size();
    // 64 pieces of 65,536 bytes are 4,194,304; with the 26 bytes of the head and the 3 that close
    // the record, the total is 4,194,333.
    for (int i = 0; i < 64; ++i) {
        scan.feed(chunk);
        total += chunk.size();
    }
    scan.feed(std::string_view("\"}}"));
    total += 3;
    // Asked before outcome(), which consumes the scan.
    EXPECT_EQ(scan.total(), total);
    auto got = std::move(scan).outcome();
    EXPECT_EQ(got.kind, Kind::SubstituteResponse);
    // The id came before the giant string and must outlast it.
    EXPECT_EQ(got.text, error_response(total, "7"));
}

TEST(RecordScan, ReportsTheSizeItIsGiven) {
    // A record fed as decoded text reports the length it arrived with.
    RecordScan scan;
    std::string record = R"({"id":"q","result":"\u00e9"})";
    scan.feed(record);
    // Replaces the count gathered by feed, and is called between the last feed and outcome(). Both
    // the bytes field and the substitute text must then show the given size.
    scan.set_total(123456);
    auto got = std::move(scan).outcome();
    EXPECT_EQ(got.bytes, 123456u);
    EXPECT_EQ(got.text, error_response(123456, R"("q")"));

    RecordScan drop;
    drop.feed(std::string_view(R"({"method":"x"})"));
    auto dropped = std::move(drop).outcome();
    EXPECT_EQ(dropped.kind, Kind::DropNotification);
    // Without set_total the count is that of the bytes fed, 14 for this record.
    EXPECT_EQ(dropped.bytes, 14u);
}

// Random mutations of a valid document: the scanner calls a record
// well-formed exactly when a full JSON parser does. The byte pool has no 'd'
// or 'D', so no \u escape can name a surrogate, and no byte above 0x7F, so
// UTF-8 is never in question.
TEST(RecordScan, AgreesWithAFullParserOnMutatedDocuments) {
    const std::string seeds[] = {
        R"({"a":[1,-2.5e+3,{"b":"c\n\u00e9"},true,false,null,[]],"d":{"e":{"f":{"g":["h"]}}}})",
        R"([["x",{"y":[0,1.0,2E-2]}],{"z":"\"\\\/\b\f\r\t"}])",
        R"({"k":"v","l":{},"m":[[[[[[1]]]]]]})",
    };
    const char pool[] = "{}[],:\"\\ 0123456789.eE+-truefalsnxyz/\t";
    boost::json::parse_options options;
    // Raises Boost.JSON's own nesting limit out of the way. The seeds are only a few levels deep
    // and at most three edits are made, so RecordScan's limit of 128 is not reached either, and
    // only syntax can decide.
    options.max_depth = 1000;
    std::mt19937 rng(5);
    int valid_seen = 0, invalid_seen = 0;
    for (int i = 0; i < 30000; ++i) {
        std::string body = seeds[i % 3];
        int edits = 1 + int(rng() % 3);
        for (int e = 0; e < edits; ++e) {
            // The position may equal the body's length, which is valid for an insertion at the
            // end. A replacement or an erasure there is skipped, so an edit can leave the body as
            // it was.
            std::size_t at = rng() % (body.size() + 1);
            // sizeof counts the string's terminating NUL, and the subtraction keeps it from being
            // drawn. A drawn tab is white space between tokens but an illegal control byte inside
            // a string, so the same edit can go either way.
            char ch = pool[rng() % (sizeof pool - 1)];
            switch (rng() % 3) {
            case 0:
                if (at < body.size()) body[at] = ch;
                break;
            case 1:
                body.insert(body.begin() + std::ptrdiff_t(at), ch);
                break;
            default:
                if (at < body.size()) body.erase(at, 1);
            }
        }
        // The wrapper gives the record a method and no id, so a well-formed body ends in
        // DropNotification and a malformed one in Unrelayable. The outcome thus tells whether the
        // scanner accepted the syntax.
        std::string record = R"({"method":"m","params":)" + body + "}";
        boost::json::error_code ec;
        // The parsed value is thrown away; only the error code matters, and it is also set when
        // text follows a complete document.
        boost::json::parse(record, ec, {}, options);
        auto got = scan_whole(record).kind;
        if (ec) {
            ++invalid_seen;
            EXPECT_EQ(got, Kind::Unrelayable) << record;
        } else {
            ++valid_seen;
            EXPECT_EQ(got, Kind::DropNotification) << record;
        }
    }
    // Guards against a run in which nearly all mutations fall on one side, where the comparison
    // would prove little.
    EXPECT_GT(valid_seen, 100);
    EXPECT_GT(invalid_seen, 100);
}

struct ScalarCase {
    std::string text;
    bool accepted;
};

// advance takes a state and a byte and returns the next state; accepting() is asked only after the
// last byte, since a valid number passes through incomplete prefixes, as "1e9" does through "1e".
// A refusal has to last: "0x1" ends in a digit and must still fail. A state that was fed nothing
// does not accept either.
TEST(ScalarState, AcceptsExactlyJsonNumbersAndLiterals) {
    const std::vector<ScalarCase> scalars = {
        {"0", true},      {"-0", true},   {"7", true},      {"-12", true},  {"0.5", true},
        {"0.5e-3", true}, {"1E+9", true}, {"1e9", true},    {"true", true}, {"false", true},
        {"null", true},   {"", false},    {"01", false},    {"-", false},   {"1.", false},
        {"1e", false},    {"1e+", false}, {"+1", false},    {".5", false},  {"nul", false},
        {"nulll", false}, {"tru", false}, {"True", false},  {"0x1", false}, {"1.5.", false},
        {"--1", false},   {"-.5", false}, {"1e5.5", false}, {"e", false},   {"fals", false},
    };
    for (const auto &c : scalars) {
        child::ScalarState s;
        for (unsigned char b : c.text)
            s = child::ScalarState::advance(s, b);
        EXPECT_EQ(s.accepting(), c.accepted) << c.text;
    }
}

} // namespace

} // namespace record_scan_test
