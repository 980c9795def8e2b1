/*
 * Checks the text and kind of errors built from errno values, and the text of errors built from a
 * kind and a message.
 */
#include "base/error.h"

#include <cerrno>
#include <gtest/gtest.h>

namespace error_test {

TEST(Error, OsErrorTextEndsWithOsErrorNumber) {
    EXPECT_EQ(error::Error::from_errno(ENOENT).text(), "No such file or directory (os error 2)");
    EXPECT_EQ(error::Error::from_errno(ENOENT).kind(), error::Kind::NotFound);
    // The context goes in front of the system's text, joined by a colon.
    EXPECT_EQ(error::Error::from_errno(EACCES, "open /x").text(),
              "open /x: Permission denied (os error 13)");
    EXPECT_EQ(error::invalid_data("bad line").text(), "bad line");
    EXPECT_EQ(error::Error(error::Kind::TimedOut, "").text(), "timed out");
}

} // namespace error_test
