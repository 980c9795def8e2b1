// The size replies, byte for byte, and what a writer's failure does to them.
#include <gtest/gtest.h>

#include <string>

#include "lib/writer.h"
#include "stream/size_report.h"

namespace size_report_test {

namespace {

using terminal::size_report::encode;
using terminal::size_report::Kind;
using terminal::size_report::Size;

std::string encoded(Kind kind, Size size) {
    lib::StringWriter w;
    EXPECT_TRUE(encode(w, kind, size).ok());
    return w.out;
}

TEST(SizeReport, EveryKindWritesItsReply) {
    struct Case {
        Kind kind;
        Size size;
        const char *reply;
    };
    const Size usual{24, 80, 10, 20};
    const Size largest{65535, 65535, 4294967295u, 4294967295u};
    const Case cases[] = {
        {Kind::mode_2048, usual, "\x1b[48;24;80;480;800t"},
        {Kind::text_area_pixels, usual, "\x1b[4;480;800t"},
        {Kind::cell_pixels, usual, "\x1b[6;20;10t"},
        {Kind::text_area_cells, usual, "\x1b[8;24;80t"},
        {Kind::screen_cells, usual, "\x1b[9;24;80t"},
        // Heights come first even when they differ from widths this way.
        {Kind::mode_2048, {3, 7, 11, 5}, "\x1b[48;3;7;15;77t"},
        // Zero sizes write "0".
        {Kind::mode_2048, {24, 80, 0, 0}, "\x1b[48;24;80;0;0t"},
        {Kind::text_area_pixels, {0, 0, 9, 9}, "\x1b[4;0;0t"},
        {Kind::cell_pixels, {}, "\x1b[6;0;0t"},
        // The products need 64 bits and are written in full.
        {Kind::mode_2048, largest, "\x1b[48;65535;65535;281470681677825;281470681677825t"},
        {Kind::text_area_pixels, {65535, 1, 1, 4294967295u}, "\x1b[4;281470681677825;1t"},
        {Kind::cell_pixels, largest, "\x1b[6;4294967295;4294967295t"},
        {Kind::text_area_cells, largest, "\x1b[8;65535;65535t"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(encoded(c.kind, c.size), c.reply) << int(c.kind);

    EXPECT_EQ(encoded(Kind::mode_2048, largest).size(), terminal::size_report::kMaxReportBytes);
}

// A sink that refuses everything with an error of its own.
class RefusingWriter final : public lib::Writer {
  public:
    int drains = 0;

  private:
    lib::Status drain(std::string_view) override {
        ++drains;
        return lib::Error::NoSpaceLeft;
    }
};

TEST(SizeReport, WriterFailureIsPassedOn) {
    const Size largest{65535, 65535, 4294967295u, 4294967295u};
    const std::string whole = encoded(Kind::mode_2048, largest);

    // Every buffer shorter than the reply fails; the reply's own length fits.
    for (size_t cap = 0; cap <= whole.size(); ++cap) {
        std::string buf(cap, '\0');
        lib::FixedWriter w(buf);
        lib::Status st = encode(w, Kind::mode_2048, largest);
        if (cap < whole.size()) {
            ASSERT_FALSE(st.ok()) << cap;
            EXPECT_EQ(st.error(), lib::Error::WriteFailed);
        } else {
            ASSERT_TRUE(st.ok());
            EXPECT_EQ(w.written(), whole);
        }
    }

    // The 127-byte buffer the callers use never fails.
    char buf[127];
    lib::FixedWriter w(buf);
    EXPECT_TRUE(encode(w, Kind::mode_2048, largest).ok());

    // Not WriteFailed turned into something else, nor retried.
    RefusingWriter refusing;
    lib::Status st = encode(refusing, Kind::text_area_cells, {24, 80, 10, 20});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), lib::Error::NoSpaceLeft);
    EXPECT_EQ(refusing.drains, 1);
}

} // namespace

} // namespace size_report_test
