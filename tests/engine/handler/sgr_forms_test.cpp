// The SGR forms the stream tells apart by their bytes (a reset, one 256 or
// direct colour for 38, 48 and 58) go straight to the handler's entries for
// them. Random lists of those forms, their near misses (colons, a fourth
// digit, a missing or extra field, 68, empty fields) and other attributes,
// each followed by a character, must leave the same cells, style ids,
// reference counts and cursor in one write (the bulk paths) as byte by byte
// (the parameter loop and the general dispatch), and each list alone the
// same action and parser record as the one-byte reference steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "support/effort.h"
#include "support/list_integrity.h"
#include "support/recording_handler.h"
#include "support/row_dump.h"
#include "support/vt_terminal.h"

namespace sgr_forms_test {

namespace {

using terminal::page::Page;
using terminal::page::Row;
using test_support::VtTerminal;

// The first thing two terminals' active screens disagree on, or "".
std::string difference(VtTerminal &a, VtTerminal &b) {
    const auto &ca = a.screen().cursor, &cb = b.screen().cursor;
    if (ca.x != cb.x || ca.y != cb.y) return "cursor position";
    if (!(ca.style == cb.style)) return "cursor style";
    if (ca.style_id != cb.style_id) return "cursor style id";
    const auto *na = a.screen().pages.first, *nb = b.screen().pages.first;
    for (size_t node = 0; na || nb; ++node, na = na->next, nb = nb->next) {
        if (!na || !nb) return "page count";
        const Page &pa = na->page, &pb = nb->page;
        const std::string where = "page " + std::to_string(node);
        if (pa.size.rows != pb.size.rows) return where + " rows";
        if (pa.styles.living != pb.styles.living) return where + " live styles";
        if (pa.styles.next_id != pb.styles.next_id) return where + " style ids";
        for (uint16_t id = 1; id < pa.styles.next_id; ++id) {
            if (pa.styles.refCount(pa.memory, id) != pb.styles.refCount(pb.memory, id))
                return where + " count of style " + std::to_string(id);
            if (pa.styles.refCount(pa.memory, id) != 0 && !(pa.style(id) == pb.style(id)))
                return where + " value of style " + std::to_string(id);
        }
        for (uint16_t y = 0; y < pa.size.rows; ++y) {
            const Row *ra = pa.getRow(y), *rb = pb.getRow(y);
            if (ra->raw != rb->raw) return where + " flags of row " + std::to_string(y);
            for (uint16_t x = 0; x < pa.size.cols; ++x)
                if (pa.getCells(ra)[x].raw != pb.getCells(rb)[x].raw)
                    return where + " cell " + std::to_string(x) + "," + std::to_string(y) + "\n" +
                           test_support::dumpRow(pa, ra) + "\nvs\n" + test_support::dumpRow(pb, rb);
        }
    }
    return "";
}

// One parameter list between ESC [ and m.
std::string randomList(std::mt19937 &g) {
    static const char *const kValues[] = {"0",   "1",   "7",   "9",    "17",    "99",   "100",
                                          "255", "256", "999", "0255", "65535", "007",  "",
                                          "5",   "2",   "300", "4095", "12345", "0000", "1000"};
    auto value = [&] { return std::string(kValues[g() % std::size(kValues)]); };
    auto sep = [&] { return g() % 12 == 0 ? std::string(":") : std::string(";"); };
    static const char *const kGrounds[] = {"38", "48", "58", "68", "3", "038"};
    const std::string ground = g() % 4 ? kGrounds[g() % 3] : kGrounds[g() % std::size(kGrounds)];
    switch (g() % 8) {
    case 0:
        return g() % 3 ? "0" : g() % 2 ? "00" : "";
    case 1:
    case 2:
        return ground + sep() + "5" + sep() + value();
    case 3:
    case 4:
        return ground + sep() + "2" + sep() + value() + sep() + value() + sep() + value();
    case 5:
        // A field too many or too few.
        return ground + ";" + (g() % 2 ? "5" : "2") + ";" + value() + (g() % 2 ? ";" : "") +
               (g() % 2 ? value() : "");
    case 6:
        return ground + ";2;" + value() + ";" + value() + ";" + value() + ";" + value();
    default: {
        std::string s = std::to_string(g() % 10);
        for (uint32_t k = g() % 3; k > 0; --k)
            s += ";" + std::to_string(g() % 50);
        return s;
    }
    }
}

// A recording handler with the entries: each records the set_attributes
// action the general path would hand over for its form.
class FormsHandler : public test_support::RecordingHandler {
  public:
    void vtSgrReset() { record({0}); }
    void vtSgrIndexed(uint16_t which, uint16_t index) { record({which, 5, index}); }
    void vtSgrDirect(uint16_t which, uint16_t r, uint16_t g, uint16_t b) {
        record({which, 2, r, g, b});
    }

  private:
    void record(std::initializer_list<uint16_t> list) {
        const std::vector<uint16_t> params(list);
        terminal::stream::Action a{terminal::stream::Tag::set_attributes};
        a.params = std::span<const uint16_t>(params.data(), params.size());
        vt(a);
    }
};

TEST(SgrForms, EachListGivesTheReferenceActionAndRecord) {
    std::mt19937 g(2323);
    const int rounds = test_support::scaled(6000, 10);
    for (int round = 0; round < rounds; ++round) {
        const std::string list = randomList(g);
        SCOPED_TRACE(list);
        // Text after the list keeps 24 bytes readable past it, so the
        // forms are read from their bytes; it leaves the record alone.
        const std::string bytes = "\x1b[" + list + "m" + std::string(32, 'x');
        terminal::stream::Stream<FormsHandler> fast;
        terminal::stream::Stream<test_support::RecordingHandler> reference;
        fast.consumeInput(bytes);
        for (char c : bytes)
            reference.stepReference(uint8_t(c));
        ASSERT_EQ(fast.handler.trace, reference.handler.trace);
        const auto &pa = fast.parser, &pb = reference.parser;
        ASSERT_EQ(pa.state, pb.state);
        ASSERT_EQ(pa.param_count, pb.param_count);
        ASSERT_EQ(pa.colon_mask, pb.colon_mask);
        for (unsigned k = 0; k < pa.param_count; ++k)
            ASSERT_EQ(pa.params[k], pb.params[k]) << "field " << k;
    }
}

TEST(SgrForms, FormsTakenFromTheirBytesMatchTheByteSteps) {
    const int seeds = test_support::scaled(24, 4);
    for (int seed = 0; seed < seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 g(seed * 7727 + 23);
        std::string input;
        for (int k = 0; k < 1500; ++k) {
            input += "\x1b[" + randomList(g) + "m";
            if (g() % 4) input += char('!' + g() % 94);
            if (g() % 40 == 0) input += "\r\n";
            if (g() % 60 == 0) input += "\x1b[" + std::to_string(1 + g() % 6) + "H";
        }
        VtTerminal bulk(40, 6), steps(40, 6);
        // Compared after each piece of a few hundred bytes, before later
        // rows cover what a sequence left.
        for (size_t at = 0; at < input.size();) {
            const size_t len = std::min<size_t>(input.size() - at, 64 + g() % 400);
            bulk.write(std::string_view(input).substr(at, len));
            for (size_t k = at; k < at + len; ++k)
                steps.write(std::string_view(input).substr(k, 1));
            at += len;
            ASSERT_EQ(difference(bulk, steps), "") << "after byte " << at;
        }
        EXPECT_EQ(test_support::describe(bulk.integrity()), "");
        EXPECT_FALSE(bulk.handler().failed);
    }
}

} // namespace

} // namespace sgr_forms_test
