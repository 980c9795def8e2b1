// The daemon's option grammar: every error text and the accepted forms.
#include "server/args.h"

#include <gtest/gtest.h>

#include <vector>

namespace args_test {

using server::Args;
using server::parse_args;

namespace {

// Taking the vector by value lets a test pass a braced list of options. The result holds Args when
// they are accepted, or the error text.
std::variant<Args, std::string> parse(std::vector<std::string> a) { return parse_args(a); }

} // namespace

TEST(ParseArgs, Errors) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // Text that does not read as a whole number gets this error, while 0 and 2592000001 do read as
    // numbers and get the range error. 18446744073709551616 is 2^64, one more than 64 unsigned
    // bits hold, so it counts as unreadable and not as out of range.
    const std::string pos = "--max-detached-ms must be a positive integer number of milliseconds";
    const std::string range = "--max-detached-ms must be between 1 and 2592000000";
    // Most cases leave out --socket and --log-dir yet expect another error, which pins the order:
    // bad options, bad values and forbidden combinations are reported before a missing required
    // option. A repeated --max-detached-ms is likewise reported before its missing value.
    const std::vector<Case> cases = {
        {{}, "--socket is required"},
        {{"--socket", "s"}, "--log-dir is required"},
        {{"--socket"}, "--socket needs a value"},
        {{"--socket", "s", "--log-dir"}, "--log-dir needs a value"},
        {{"--bogus"}, "unknown argument: --bogus"},
        {{"--reapx"}, "unknown argument: --reapx"},
        {{"--socket=s"}, "unknown argument: --socket=s"},
        {{"--max-detached-ms"}, "--max-detached-ms needs a value"},
        {{"--max-detached-ms", "5", "--max-detached-ms"},
         "--max-detached-ms may only be specified once"},
        {{"--max-detached-ms", "0"}, range},
        {{"--max-detached-ms", "2592000001"}, range},
        {{"--max-detached-ms", "-5"}, pos},
        {{"--max-detached-ms", "5ms"}, pos},
        {{"--max-detached-ms", ""}, pos},
        {{"--max-detached-ms", "+"}, pos},
        {{"--max-detached-ms", "18446744073709551616"}, pos},
        {{"--pool", "--hangup-on-stop"},
         "--pool cannot be combined with --max-detached-ms, --detached-clock or --hangup-on-stop"},
        {{"--pool", "--detached-clock", "--socket", "s", "--log-dir", "l"},
         "--pool cannot be combined with --max-detached-ms, --detached-clock or --hangup-on-stop"},
    };
    for (const auto &c : cases) {
        auto r = parse(c.args);
        // Ends the whole test on a mismatch, since std::get below would throw if the options had
        // been accepted.
        ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.error;
        EXPECT_EQ(std::get<std::string>(r), c.error);
    }
}

TEST(ParseArgs, AcceptedForms) {
    {
        // The last --socket wins, and its value is taken as it stands even when it looks like an
        // option, so pool stays off.
        auto r = parse({"--socket", "a", "--socket", "--pool", "--log-dir", "l"});
        ASSERT_TRUE(std::holds_alternative<Args>(r));
        const auto &a = std::get<Args>(r);
        EXPECT_EQ(a.socket_path, "--pool");
        EXPECT_FALSE(a.pool);
        EXPECT_TRUE(a.mcp);
    }
    {
        // A leading plus is accepted before digits, though "+" alone is an error above.
        auto r = parse({"--socket", "s", "--log-dir", "l", "--max-detached-ms", "+5",
                        "--detached-clock", "--hangup-on-stop", "--ready-stdout", "--no-mcp"});
        ASSERT_TRUE(std::holds_alternative<Args>(r));
        const auto &a = std::get<Args>(r);
        EXPECT_EQ(a.max_detached, std::chrono::milliseconds(5));
        EXPECT_TRUE(a.detached_clock && a.hangup_on_stop && a.ready_stdout);
        EXPECT_FALSE(a.mcp);
    }
    {
        auto r = parse({"--pool", "--socket", "s", "--log-dir", "l"});
        ASSERT_TRUE(std::holds_alternative<Args>(r));
        EXPECT_TRUE(std::get<Args>(r).pool);
        EXPECT_FALSE(std::get<Args>(r).mcp) << "a pooled daemon never forwards MCP";
    }
    {
        // The upper bound is itself allowed; one millisecond more fails in the error cases.
        auto r = parse({"--socket", "s", "--log-dir", "l", "--max-detached-ms", "2592000000"});
        ASSERT_TRUE(std::holds_alternative<Args>(r));
        EXPECT_EQ(std::get<Args>(r).max_detached, std::chrono::milliseconds(2'592'000'000));
    }
}

} // namespace args_test
