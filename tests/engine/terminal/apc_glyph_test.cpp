// The glyph protocol through the APC demultiplexer: requests, replies, the
// namespace, registration of outlines made by a small encoder, and the
// glossary's order and bound.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "apc_fixture.h"
#include "support/failing_alloc.h"
#include "support/log_capture.h"

namespace apc_glyph_test {

namespace {

using apc_test::RecordingHost;
using terminal::apc::Handler;
using terminal::apc::glyph::Glossary;

// Big-endian two's complement, so be16(-300) gives FE D4 and be16(-1) gives FF FF, the contour
// count that marks a composite glyph. The braces build a string of exactly two chars, which keeps
// zero bytes that a C string would end at.
std::string be16(int v) { return {char((uint16_t(v) >> 8) & 0xFF), char(uint16_t(v) & 0xFF)}; }

// Standard alphabet with '=' padding, so the result's length is a multiple of 4. The cases that
// need a broken payload cut or extend this output by hand.
std::string base64(std::string_view in) {
    static const char *kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        // The casts to uint8_t matter where char is signed: a byte such as 0xFE would otherwise
        // widen to a negative int and spill ones over the other two bytes.
        const uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
        for (int s = 18; s >= 0; s -= 6)
            out.push_back(kAlphabet[(v >> s) & 63]);
    }
    // One byte left over gives two characters and "==", two bytes give three characters and "=".
    // The ten bytes of kEmpty leave one over and so end in "==". The top index needs no mask
    // because v stays below 2^24.
    if (in.size() - i == 1) {
        const uint32_t v = uint8_t(in[i]) << 16;
        out += std::string{kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
    } else if (in.size() - i == 2) {
        const uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8;
        out += std::string{kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63],
                           '='};
    }
    return out;
}

// Coordinates are absolute here; glyf() turns them into the deltas the format stores. A point with
// on false is a curve control point.
struct Pt {
    int x, y;
    bool on;
};

// A simple glyph record: header, end points, instructions, flags (runs of
// equal flags as repeats when asked), x deltas, y deltas. Each delta takes
// the shortest form: none for 0, one byte with a sign bit up to 255, else
// two bytes.
std::string glyf(const std::vector<int> &ends, const std::vector<Pt> &pts, bool repeats = true,
                 const std::string &instructions = "") {
    // The ten-byte header is the contour count and a bounding box of four 16-bit values, left at
    // zero. A count of zero with nothing after it is the empty outline in kEmpty.
    std::string out = be16(int(ends.size())) + std::string(8, '\0');
    // Each value is the index of a contour's last point, not a length: {2, 4} makes points 0 to 2
    // the first contour and points 3 and 4 the second.
    for (int e : ends)
        out += be16(e);
    // The length word is written even when there are no instructions, since the flags are found by
    // skipping past it.
    out += be16(int(instructions.size())) + instructions;
    std::vector<uint8_t> flags;
    std::string xs, ys;
    // The first point is measured from the origin, so a first point at (0, 0) has two zero deltas
    // and takes no coordinate bytes.
    int px = 0, py = 0;
    for (const Pt &p : pts) {
        uint8_t f = p.on ? 0x01 : 0;
        // Sets bits in f through the reference capture, so both calls must come before f is
        // pushed. For the last point of kSquare, dx is -20 and dy is 0: x sets 0x02 and stores the
        // byte 20, y sets 0x20 and stores nothing, and the on-curve bit makes the flag 0x23.
        auto coord = [&](int d, uint8_t short_bit, uint8_t same_bit, std::string &dst) {
            if (d == 0) {
                // Without the short bit, the same bit means that the coordinate is unchanged and
                // has no bytes.
                f |= same_bit;
            } else if (d >= -255 && d <= 255) {
                f |= short_bit;
                // With the short bit set, the same bit changes meaning and becomes the sign: set
                // for positive, clear for negative. The byte itself holds only the magnitude.
                if (d > 0) f |= same_bit;
                dst.push_back(char(d > 0 ? d : -d));
            } else {
                // Neither bit is set here, which tells the reader to take a signed 16-bit delta.
                // The step in y from -300 to 700 is stored this way, as 1000.
                dst += be16(d);
            }
        };
        coord(p.x - px, 0x02, 0x10, xs);
        coord(p.y - py, 0x04, 0x20, ys);
        px = p.x;
        py = p.y;
        flags.push_back(f);
    }
    for (size_t i = 0; i < flags.size();) {
        size_t run = 1;
        // A run stops at 256 because the count that follows a flag is one byte and excludes the
        // flag itself: 255 repeats at most.
        while (repeats && i + run < flags.size() && flags[i + run] == flags[i] && run < 256)
            ++run;
        if (run > 1) {
            // Bit 0x08 says that a repeat count follows. The 5461 equal flags of flatOutline(5461)
            // become 21 runs of 256 and one of 85, or 44 bytes, which keeps the whole outline at
            // 58 bytes.
            out.push_back(char(flags[i] | 0x08));
            out.push_back(char(run - 1));
        } else {
            out.push_back(char(flags[i]));
        }
        i += run;
    }
    // The format wants all flags, then all x bytes, then all y bytes, which is why the coordinates
    // were gathered in two strings.
    return out + xs + ys;
}

// n points at the origin, one contour: the cheapest outline of that size.
std::string flatOutline(int n) { return glyf({n - 1}, std::vector<Pt>(size_t(n), Pt{0, 0, true})); }

// The points cover zero deltas, two-byte deltas of both signs, a negative one-byte delta and an
// off-curve point. The constants from here to kGlyphCases are built at start-up in the order they
// are declared, so each must stay below those it uses.
const std::vector<Pt> kSquare = {
    {0, 0, true}, {500, 0, true}, {500, -300, false}, {0, 700, true}, {-20, 700, true}};
// The record is 30 bytes: 10 of header, 4 of end points, 2 of instruction length, 5 flags and 9 of
// coordinates. That encodes to 40 characters without padding, so cases can append or remove
// characters and know which rule they break.
const std::string kValid = base64(glyf({2, 4}, kSquare));
const std::string kEmpty = base64(std::string(10, '\0'));

// Holds for code point e000 only; tests that use another one spell the reply out. The closing ESC
// and backslash are the string terminator as printable() shows it.
const std::string kOk = "reply ESC_25a1;r;cp=e000;status=0ESC\\";
// The code point is the one the reply carries: lowercase hex, or "0" when the request had none
// that could be parsed.
std::string failure(std::string_view reason, std::string_view cp = "e000") {
    return "reply ESC_25a1;r;cp=" + std::string(cp) + ";status=1;reason=" + std::string(reason) +
           "ESC\\";
}

// Sends one glyph request (the text after "25a1;") as a terminated string.
void send(Handler &h, RecordingHost &host, std::string_view request) {
    const std::string s = "25a1;" + std::string(request);
    h.start();
    h.feedSlice(host.alloc,
                std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(s.data()), s.size()));
    // The host is handed over only at the end, so the reply is recorded during this call and is
    // there to read when send returns.
    h.end(true, host);
}

struct Fixture {
    // Declared before the handler and so destroyed after it: the handler is given this host's
    // glossary and allocator.
    RecordingHost host;
    Handler h;
    Fixture() { h.setGlyphEnabled(true, host.glossary(), host.alloc); }
    // Returns the events of this request alone, or an empty string if it caused none. The glossary
    // and the glyphs_changed flag carry over from one call to the next.
    std::string run(std::string_view request) {
        host.events.clear();
        send(h, host, request);
        return host.joined();
    }
};

struct GlyphCase {
    const char *name;
    // Requests sent before the one checked; their replies are ignored.
    std::vector<std::string> before;
    std::string request;
    // The exact joined events; empty means that the request must stay unanswered, not that the
    // reply is unchecked.
    std::string events;
    // A "terminal_apc" warning, or empty for none.
    std::string warning = {};
};
// GoogleTest finds this overload by argument lookup and prints the name in place of the fields,
// some of which hold payloads of more than 87,000 characters.
void PrintTo(const GlyphCase &c, std::ostream *os) { *os << c.name; }

class GlyphRequests : public ::testing::TestWithParam<GlyphCase> {};

TEST_P(GlyphRequests, Reply) {
    const GlyphCase &c = GetParam();
    test_support::LogCapture log;
    Fixture f;
    for (const auto &r : c.before)
        send(f.h, f.host, r);
    // Drops what the preparing requests logged, so that only the checked request can satisfy or
    // break the warning check.
    log.clear();
    EXPECT_EQ(f.run(c.request), c.events) << c.name;
    std::vector<std::string> warnings;
    for (const auto &l : log.lines())
        warnings.push_back(l.scope + " " + l.message);
    // The message with front() is evaluated only when the check fails, and then the list has an
    // element. In the other branch the whole list is compared, so a second warning would fail the
    // case too.
    if (c.warning.empty())
        EXPECT_TRUE(warnings.empty()) << c.name << ": " << warnings.front();
    else
        EXPECT_EQ(warnings, std::vector<std::string>{"terminal_apc " + c.warning}) << c.name;
}

const std::string kSupport = "reply ESC_25a1;s;fmt=glyfESC\\";
// Expected for requests whose outer form cannot be read. These get a log line and no reply, unlike
// a bad option or payload, which is answered with a reason.
const std::string kInvalidFormat = "glyph protocol error: error.InvalidFormat";
const std::string kRegE000 = "r;cp=e000;" + kValid;

// clang-format off
const GlyphCase kGlyphCases[] = {
    {"support", {}, "s", kSupport},
    {"support_rest_ignored", {}, "s;anything", kSupport},
    {"unknown_letter", {}, "x", "", kInvalidFormat},
    {"letter_without_semicolon", {}, "sx", "", kInvalidFormat},
    {"register_without_payload_separator", {}, "r", "", kInvalidFormat},
    {"register_one_semicolon", {}, "r;cp=e000", "", kInvalidFormat},
    {"query_empty", {}, "q;cp=E000", "reply ESC_25a1;q;cp=e000;status=ESC\\"},
    {"query_registered", {kRegE000}, "q;cp=E000", "reply ESC_25a1;q;cp=e000;status=glossaryESC\\"},
    {"query_no_namespace_check", {}, "q;cp=41", "reply ESC_25a1;q;cp=41;status=ESC\\"},
    {"query_without_cp", {}, "q", ""},
    {"query_bad_cp", {}, "q;cp=zz", ""},
    {"query_last_cp_wins", {"r;cp=e001;" + kValid}, "q;cp=e000;cp=e001", "reply ESC_25a1;q;cp=e001;status=glossaryESC\\"},
    {"query_keys_exact", {}, "q;CP=e000", ""},
    {"query_segment_without_equals", {}, "q;cp;x;cp=e000", "reply ESC_25a1;q;cp=e000;status=ESC\\"},
    {"clear_all", {kRegE000}, "c", "reply ESC_25a1;c;status=0ESC\\"},
    {"clear_outside_namespace", {}, "c;cp=41", "reply ESC_25a1;c;status=1;reason=out_of_namespaceESC\\"},
    {"clear_bad_cp", {}, "c;cp=g", "reply ESC_25a1;c;status=1;reason=malformed_payloadESC\\"},
    {"clear_absent_entry", {}, "c;cp=f8ff", "reply ESC_25a1;c;status=0ESC\\"},
    {"register_ok", {}, kRegE000, kOk},
    {"register_replaces", {kRegE000}, kRegE000, kOk},
    {"register_empty_outline", {}, "r;cp=e000;" + kEmpty, kOk},
    {"register_empty_payload", {}, "r;cp=e000;", failure("malformed_payload")},
    {"payload_not_multiple_of_4", {}, "r;cp=e000;" + kValid.substr(1), failure("malformed_payload")},
    {"payload_bad_character", {}, "r;cp=e000;" + kValid.substr(4) + "A!==", failure("malformed_payload")},
    {"payload_bad_padding", {}, "r;cp=e000;" + kValid + "A===", failure("malformed_payload")},
    {"payload_65537_bytes", {}, "r;cp=e000;" + base64(glyf({2, 4}, kSquare) + std::string(65537 - glyf({2, 4}, kSquare).size(), '\0')), failure("payload_too_large")},
    {"payload_65536_bytes", {}, "r;cp=e000;" + base64(glyf({2, 4}, kSquare) + std::string(65536 - glyf({2, 4}, kSquare).size(), '\0')), kOk},
    {"outline_short_header", {}, "r;cp=e000;" + base64(std::string(9, '\0')), failure("malformed_payload")},
    {"outline_composite", {}, "r;cp=e000;" + base64(be16(-1) + std::string(8, '\0')), failure("composite_unsupported")},
    {"outline_composite_before_namespace", {}, "r;cp=41;" + base64(be16(-1) + std::string(8, '\0')), failure("composite_unsupported", "41")},
    {"outline_empty_with_instructions", {}, "r;cp=e000;" + base64(std::string(10, '\0') + be16(1)), failure("hinting_unsupported")},
    {"outline_instructions", {}, "r;cp=e000;" + base64(glyf({2, 4}, kSquare, true, "\x01")), failure("hinting_unsupported")},
    {"outline_5461_points", {}, "r;cp=e000;" + base64(flatOutline(5461)), kOk},
    {"outline_5462_points", {}, "r;cp=e000;" + base64(flatOutline(5462)), failure("payload_too_large")},
    {"outline_end_points_not_rising", {}, "r;cp=e000;" + base64(glyf({3, 3}, std::vector<Pt>(4, Pt{0, 0, true}))), failure("malformed_payload")},
    {"outline_end_points_truncated", {}, "r;cp=e000;" + base64(be16(3) + std::string(8, '\0') + be16(1)), failure("malformed_payload")},
    {"outline_flags_truncated", {}, "r;cp=e000;" + base64(glyf({2, 4}, kSquare).substr(0, 16)), failure("malformed_payload")},
    {"outline_coordinates_truncated", {}, "r;cp=e000;" + base64(glyf({2, 4}, kSquare, false).substr(0, glyf({2, 4}, kSquare, false).size() - 1)), failure("malformed_payload")},
    {"outline_repeat_past_count", {}, "r;cp=e000;" + base64(be16(1) + std::string(8, '\0') + be16(2) + be16(0) + "\x39\x03"), failure("malformed_payload")},
    {"outline_outside_namespace", {}, "r;cp=41;" + kValid, failure("out_of_namespace", "41")},
    {"reply_2_success_silent", {}, "r;cp=e000;reply=2;" + kValid, ""},
    {"reply_2_failure_sent", {}, "r;cp=41;reply=2;" + kValid, failure("out_of_namespace", "41")},
    {"reply_0_failure_silent", {}, "r;cp=41;reply=0;" + kValid, ""},
    {"reply_other_means_1", {}, "r;cp=e000;reply=00;" + kValid, kOk},
    {"fmt_colrv1", {}, "r;fmt=colrv1;cp=e000;" + kValid, failure("malformed_payload")},
    {"fmt_case_matters", {}, "r;fmt=GLYF;cp=e000;" + kValid, failure("malformed_payload")},
    {"fmt_glyf", {}, "r;fmt=glyf;cp=e000;" + kValid, kOk},
    {"upm_zero", {}, "r;cp=e000;upm=0;" + kValid, failure("malformed_payload")},
    {"upm_not_a_number", {}, "r;cp=e000;upm=12x;" + kValid, failure("malformed_payload")},
    {"aw_zero", {}, "r;cp=e000;aw=0;" + kValid, failure("malformed_payload")},
    {"width_3", {}, "r;cp=e000;width=3;" + kValid, failure("malformed_payload")},
    {"size_unknown", {}, "r;cp=e000;size=fit;" + kValid, failure("malformed_payload")},
    {"align_one_part", {}, "r;cp=e000;align=center;" + kValid, failure("malformed_payload")},
    {"align_three_parts", {}, "r;cp=e000;align=start,end,end;" + kValid, failure("malformed_payload")},
    {"pad_three_parts", {}, "r;cp=e000;pad=0.1,0.2,0.3;" + kValid, failure("malformed_payload")},
    {"pad_above_one", {}, "r;cp=e000;pad=0,1.5,0,0;" + kValid, failure("malformed_payload")},
    {"pad_negative", {}, "r;cp=e000;pad=-0.1,0,0,0;" + kValid, failure("malformed_payload")},
    {"pad_dot_alone", {}, "r;cp=e000;pad=.,0,0,0;" + kValid, failure("malformed_payload")},
    {"pad_forms", {}, "r;cp=e000;pad=.5,-0,+0.25,1.0000000000000009;" + kValid, kOk},
    {"cp_missing", {}, "r;;" + kValid, failure("malformed_payload", "0")},
    {"cp_last_invalid", {}, "r;cp=e000;cp=zz;" + kValid, failure("malformed_payload", "0")},
    {"option_error_before_cp_check", {}, "r;cp=41;upm=0;" + kValid, failure("malformed_payload", "41")},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, GlyphRequests, ::testing::ValuesIn(kGlyphCases),
                         [](const auto &info) { return std::string(info.param.name); });

struct CodepointCase {
    const char *text;
    // Reply code point, and whether registration succeeds.
    const char *cp;
    const char *reason;
};

// Parsing and the namespace are separate checks. Values up to 1fffff parse and are echoed, then
// refused if outside e000-f8ff, f0000-ffffd or 100000-10fffd; 200000 does not parse, so its reply
// says cp=0 and malformed_payload. A sign and leading zeros are accepted, and an underscore only
// singly between digits. "-0" parses as zero and fails on the namespace.
TEST(GlyphCodepoints, ParsingAndNamespace) {
    // clang-format off
    const CodepointCase cases[] = {
        {"e000", "e000", nullptr},      {"dfff", "dfff", "out_of_namespace"},
        {"F8FF", "f8ff", nullptr},      {"f900", "f900", "out_of_namespace"},
        {"f0000", "f0000", nullptr},    {"effff", "effff", "out_of_namespace"},
        {"ffffd", "ffffd", nullptr},    {"ffffe", "ffffe", "out_of_namespace"},
        {"100000", "100000", nullptr},  {"10fffd", "10fffd", nullptr},
        {"10fffe", "10fffe", "out_of_namespace"},
        {"1_0000_0", "100000", nullptr}, {"+e000", "e000", nullptr},
        {"00e000", "e000", nullptr},    {"1fffff", "1fffff", "out_of_namespace"},
        {"200000", "0", "malformed_payload"}, {"-0", "0", "out_of_namespace"},
        {"-1", "0", "malformed_payload"}, {"_e000", "0", "malformed_payload"},
        {"e000_", "0", "malformed_payload"}, {"e__000", "0", "malformed_payload"},
        {"", "0", "malformed_payload"}, {"+", "0", "malformed_payload"},
        {"++e000", "0", "malformed_payload"}, {"e000 ", "0", "malformed_payload"},
    };
    // clang-format on
    for (const auto &c : cases) {
        Fixture f;
        // The empty outline is valid, so the code point alone decides the result.
        const std::string got = f.run("r;cp=" + std::string(c.text) + ";" + kEmpty);
        const std::string want =
            c.reason ? failure(c.reason, c.cp)
                     : "reply ESC_25a1;r;cp=" + std::string(c.cp) + ";status=0ESC\\";
        EXPECT_EQ(got, want) << "cp=" << c.text;
    }
}

TEST(GlyphRegistration, StoresTheOutlineAndOptions) {
    for (bool repeats : {true, false}) {
        Fixture f;
        const std::string payload = base64(glyf({2, 4}, kSquare, repeats));
        ASSERT_EQ(f.run("r;cp=e123;upm=2048;aw=500;width=2;size=cover;align=end,baseline;"
                        "pad=0.1,0.2,0.3,0.4;" +
                        payload),
                  "reply ESC_25a1;r;cp=e123;status=0ESC\\");
        // Looked up by number, although the request gave the code point as hex text.
        const Glossary::Entry *e = f.host.glossary().get(0xE123);
        ASSERT_NE(e, nullptr);
        // Stops the test on a wrong count, before the lines below index the arrays by the expected
        // one.
        ASSERT_EQ(e->contour_count, 2u);
        EXPECT_EQ(e->contour_ends[0], 2);
        EXPECT_EQ(e->contour_ends[1], 4);
        ASSERT_EQ(e->point_count, kSquare.size());
        for (size_t i = 0; i < kSquare.size(); ++i) {
            // The stored coordinates are absolute again, so a mistake in one delta would also show
            // in the points after it.
            EXPECT_EQ(e->points[i].x, kSquare[i].x) << i;
            EXPECT_EQ(e->points[i].y, kSquare[i].y) << i;
            EXPECT_EQ(e->points[i].on_curve, kSquare[i].on) << i;
        }
        // Padding is stored in another order than it is sent: the request's 0.1,0.2,0.3,0.4 is
        // kept as 0.1, 0.4, 0.2, 0.3.
        EXPECT_DOUBLE_EQ(e->pad[0], 0.1);
        EXPECT_DOUBLE_EQ(e->pad[1], 0.4);
        EXPECT_DOUBLE_EQ(e->pad[2], 0.2);
        EXPECT_DOUBLE_EQ(e->pad[3], 0.3);
        EXPECT_EQ(e->scale[0], 1.0);
        EXPECT_EQ(e->scale[1], 1.0);
        EXPECT_EQ(e->size_code, 2);
        EXPECT_EQ(e->valign_code, 1);
        EXPECT_EQ(e->halign_code, 2);
        EXPECT_EQ(e->outline_kind, 2);
        EXPECT_EQ(e->upm, 2048u);
        EXPECT_EQ(e->advance, 500u);
        // The request has no line height. It comes from upm, while the advance takes the 500 given
        // as aw.
        EXPECT_EQ(e->line_height, 2048u);
        EXPECT_EQ(e->width, 2);
    }
}

TEST(GlyphRegistration, DefaultsAndDroppedPadding) {
    Fixture f;
    ASSERT_EQ(f.run("r;cp=e000;pad=0.5,0,0.5,0;" + kValid), kOk);
    const Glossary::Entry *e = f.host.glossary().get(0xE000);
    ASSERT_NE(e, nullptr);
    // The request succeeds, yet all four values are stored as zero: padding of this size is
    // dropped as a whole and is not an error.
    for (double p : e->pad)
        EXPECT_EQ(p, 0.0);
    EXPECT_EQ(e->upm, 1000u);
    EXPECT_EQ(e->advance, 1000u);
    EXPECT_EQ(e->line_height, 1000u);
    EXPECT_EQ(e->width, 1);
    EXPECT_EQ(e->size_code, 0);
    EXPECT_EQ(e->valign_code, 3);
    EXPECT_EQ(e->halign_code, 3);
    // With another upm and no aw, the advance and line height must follow it to 2048, which shows
    // that their default is the upm and not a fixed 1000.
    ASSERT_EQ(f.run("r;cp=e001;upm=2048;" + kValid), "reply ESC_25a1;r;cp=e001;status=0ESC\\");
    e = f.host.glossary().get(0xE001);
    EXPECT_EQ(e->upm, 2048u);
    EXPECT_EQ(e->advance, 2048u);
    EXPECT_EQ(e->line_height, 2048u);
}

TEST(GlyphGlossary, ReplacementAndRemovalKeepInsertionOrder) {
    Fixture f;
    for (const char *cp : {"e000", "e001", "e002", "e000"})
        send(f.h, f.host, "r;cp=" + std::string(cp) + ";" + kValid);
    // Writes each entry as its offset from e000, in stored order, so "120" means e001, e002, e000.
    auto order = [&] {
        std::string s;
        for (const auto &e : f.host.glossary().entries())
            s += std::to_string(e.codepoint - 0xE000);
        return s;
    };
    // The second registration of e000 moved it to the end instead of keeping its first place.
    EXPECT_EQ(order(), "120");
    EXPECT_EQ(f.run("q;cp=e000"), "reply ESC_25a1;q;cp=e000;status=glossaryESC\\");
    send(f.h, f.host, "c;cp=e002");
    EXPECT_EQ(order(), "10");
    EXPECT_EQ(f.run("q;cp=e002"), "reply ESC_25a1;q;cp=e002;status=ESC\\");
    EXPECT_EQ(f.run("q;cp=e001"), "reply ESC_25a1;q;cp=e001;status=glossaryESC\\");
    send(f.h, f.host, "c");
    // A clear without a code point empties the glossary, and the byte total must return to zero
    // with it, or later registrations would be refused too early.
    EXPECT_EQ(f.host.glossary().count(), 0u);
    EXPECT_EQ(f.host.glossary().arrayBytes(), 0u);
}

// The flag follows the kind of request, not its outcome: register and clear raise it even when
// they fail, support and query leave it alone.
TEST(GlyphGlossary, ChangeFlagAfterRegisterAndClearOnly) {
    Fixture f;
    send(f.h, f.host, "s");
    send(f.h, f.host, "q;cp=e000");
    EXPECT_FALSE(f.host.glyphs_changed);
    send(f.h, f.host, "r;cp=41;" + kValid); // fails
    EXPECT_TRUE(f.host.glyphs_changed);
    // The host only ever sets the flag, so it must be reset by hand before the next check.
    f.host.glyphs_changed = false;
    send(f.h, f.host, "c;cp=zz"); // fails
    EXPECT_TRUE(f.host.glyphs_changed);
}

// A program may not grow the glossary without bound: the outline arrays of
// all entries together stay within 64 MiB.
TEST(GlyphGlossary, TotalOutlineBytesAreBounded) {
    Fixture f;
    const std::string big = base64(flatOutline(5461));
    // The bytes counted for one entry: 5461 points, the most an outline may have, and two bytes
    // for its single contour end.
    const uint64_t entry_bytes = 5461 * sizeof(terminal::apc::glyph::Point) + 2;
    // Rounds down, so after this many entries less than one more of the same size is left.
    const uint64_t fit = terminal::apc::glyph::kMaxGlossaryArrayBytes / entry_bytes;
    for (uint64_t i = 0; i < fit; ++i) {
        char cp[16];
        // Consecutive code points from f0000 are distinct, so each registration adds an entry and
        // none replaces another.
        std::snprintf(cp, sizeof cp, "%x", unsigned(0xF0000 + i));
        ASSERT_EQ(f.run("r;cp=" + std::string(cp) + ";" + big),
                  "reply ESC_25a1;r;cp=" + std::string(cp) + ";status=0ESC\\")
            << i;
    }
    ASSERT_EQ(f.host.glossary().count(), fit);
    EXPECT_LE(f.host.glossary().arrayBytes(), terminal::apc::glyph::kMaxGlossaryArrayBytes);
    // Going over the bound is answered as out_of_memory, and the entries already stored stay.
    EXPECT_EQ(f.run("r;cp=e000;" + big), failure("out_of_memory"));
    EXPECT_EQ(f.host.glossary().count(), fit);
    // Replacing an entry releases its bytes first; a small outline still fits.
    EXPECT_EQ(f.run("r;cp=f0000;" + big), "reply ESC_25a1;r;cp=f0000;status=0ESC\\");
    EXPECT_EQ(f.run("r;cp=e000;" + kValid), kOk);
    // Clearing one large entry gives back enough room for another, even with the small outline at
    // e000 still stored.
    send(f.h, f.host, "c;cp=f0001");
    EXPECT_EQ(f.run("r;cp=e001;" + big), "reply ESC_25a1;r;cp=e001;status=0ESC\\");
}

TEST(GlyphGlossary, AllocationFailuresLeaveTheGlossaryAsItWas) {
    test_support::FailingAllocator fa;
    {
        // The inner scope destroys the handler and the host, whose destructor frees the glossary,
        // before the live blocks are counted.
        RecordingHost host(fa.handle());
        Handler h;
        h.setGlyphEnabled(true, host.glossary(), host.alloc);
        send(h, host, "r;cp=e000;" + kValid);
        send(h, host, "r;cp=e001;" + kValid);
        const std::string payload = base64(flatOutline(5000));
        bool stored = false;
        // Moves the failure one allocation later on each pass until the request gets through
        // untouched. The limit of 20 keeps the loop finite if it never does.
        for (uint64_t k = 1; !stored && k < 20; ++k) {
            host.events.clear();
            fa.failNth(k);
            send(h, host, "r;cp=e002;" + payload);
            // Disarms the allocator, so that a failure not yet used up cannot strike outside the
            // request under test.
            fa.never();
            if (host.joined() == "reply ESC_25a1;r;cp=e002;status=0ESC\\") {
                stored = true;
                break;
            }
            // The request itself may not have been collected: no reply.
            if (!host.joined().empty()) {
                EXPECT_EQ(host.joined(), failure("out_of_memory", "e002")) << k;
            }
            // Both earlier entries must survive each failed attempt, in their order, with no
            // partly built e002 beside them. It is an ASSERT because the next lines index the
            // entries.
            ASSERT_EQ(host.glossary().count(), 2u) << k;
            EXPECT_EQ(host.glossary().entries()[0].codepoint, 0xE000u);
            EXPECT_EQ(host.glossary().entries()[1].codepoint, 0xE001u);
        }
        // Shows that the loop ended with a success, and so that each allocation of the request had
        // its turn to fail.
        EXPECT_TRUE(stored);
    }
    // Counts what the failed attempts left behind as well as the glossary's own memory.
    EXPECT_EQ(fa.liveBlocks(), 0);
}

} // namespace

} // namespace apc_glyph_test
