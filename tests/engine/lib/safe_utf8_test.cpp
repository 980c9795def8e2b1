// The safe-UTF-8 test: well-formed UTF-8 without C0, DEL or C1 controls, at
// every position of the 16-byte ASCII step as well as in the byte loop.
#include <gtest/gtest.h>

#include <string>

#include "lib/safe_utf8.h"

namespace safe_utf8_test {

namespace {

TEST(SafeUtf8, Table) {
    const struct {
        const char *name;
        std::string bytes;
        bool safe;
    } cases[] = {
        {"empty", "", true},
        {"ASCII", "http://example.com/a?b=c&d", true},
        {"space and tilde", " ~", true},
        {"emoji", "\xF0\x9F\x98\x80", true},
        {"e acute", "\xC3\xA9", true},
        {"no-break space (first after C1)", "\xC2\xA0", true},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", true},
        {"overlong NUL", "\xC0\x80", false},
        {"overlong three bytes", "\xE0\x80\xAF", false},
        {"overlong four bytes", "\xF0\x80\x80\xAF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"F5 lead", "\xF5\x80\x80\x80", false},
        {"FF", "\xFF", false},
        {"stray continuation", "a\x80", false},
        {"truncated", "\xE2\x82", false},
        {"bad continuation", "\xE2\x28\xA1", false},
        {"tab", "a\tb", false},
        {"line feed", "\n", false},
        {"carriage return", "\r", false},
        {"escape", "\x1b", false},
        {"bell", "\x07", false},
        {"NUL", std::string("a\0b", 3), false},
        {"DEL", "\x7F", false},
        {"C1 first", "\xC2\x80", false},
        {"C1 CSI", "\xC2\x9B", false},
        {"C1 last", "\xC2\x9F", false},
        {"raw C1 byte", "\x9B", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lib::isSafeUtf8(c.bytes), c.safe);
    }
}

// A bad byte anywhere in a long ASCII text is found, whether it falls in a
// 16-byte step or in the tail.
TEST(SafeUtf8, BadByteAtEveryPosition) {
    const std::string base(45, 'a');
    ASSERT_TRUE(lib::isSafeUtf8(base));
    for (const std::string &bad :
         {std::string(1, '\0'), std::string("\x1f"), std::string("\x7f"), std::string("\x80"),
          std::string("\xC2\x85"), std::string("\xFF")}) {
        for (size_t at = 0; at <= base.size(); ++at) {
            std::string s = base;
            s.insert(at, bad);
            EXPECT_FALSE(lib::isSafeUtf8(s)) << "at " << at;
        }
    }
    for (size_t at = 0; at <= base.size(); ++at) {
        std::string s = base;
        s.insert(at, "\xE2\x82\xAC");
        EXPECT_TRUE(lib::isSafeUtf8(s)) << "at " << at;
    }
}

} // namespace

} // namespace safe_utf8_test
