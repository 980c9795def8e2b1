// The vector paths of the scanners of evicted output against their
// byte-at-a-time references: for every vector variant this processor can
// run, random streams dense in the bytes the scans classify, split at
// random, and every sequence the trackers care about placed at every offset
// of a 64-byte block, must leave the mode tracker and the status-report
// tracker exactly as the references do after every chunk. So must the
// eviction's one pass for both trackers.
#include "pty/escape_scan.h"
#include "pty/output.h"
#include "pty/status_report.h"
#include "pty/term_modes.h"

#include "stream/utf8_simd.h"

#include <hwy/targets.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace escape_scan_test {

using status_report::EvictedStatusReport;
using term_modes::TerminalModeTracker;

namespace {

// Targets this processor can run (forcing one it lacks would fault).
std::vector<int64_t> runnable_targets() {
    std::vector<int64_t> out;
    const int64_t supported = rezeded_hwy_detect_targets();
    for (int64_t all = escape_scan::compiled_targets(); all != 0; all &= all - 1) {
        const int64_t t = all & -all;
        if (t == HWY_SCALAR || t == HWY_EMU128 || (supported & t)) out.push_back(t);
    }
    return out;
}

void expect_same(const EvictedStatusReport &fast, const EvictedStatusReport &ref,
                 std::string_view context) {
    ASSERT_EQ(fast.report(), ref.report()) << context;
    ASSERT_EQ(fast.seq(), ref.seq()) << context;
    ASSERT_EQ(fast.prompt_marked(), ref.prompt_marked()) << context;
    ASSERT_EQ(fast.pending(), ref.pending()) << context;
}

// Whether `bytes` hold nothing past the end of the string open in `open`,
// read off the tracker's byte-at-a-time walk through them.
bool string_holds_bytewise(const TerminalModeTracker &open, std::string_view bytes) {
    TerminalModeTracker t = open;
    for (size_t k = 0; k < bytes.size(); ++k) {
        t.consume_bytewise(bytes.substr(k, 1));
        if (t.in_string() && t.strings_opened() == open.strings_opened()) continue;
        const auto b = static_cast<uint8_t>(bytes[k]);
        if (b == 0x1b) return k + 2 == bytes.size() && bytes[k + 1] == '\\';
        return k + 1 == bytes.size() && t.state() == TerminalModeTracker::State::Ground &&
               (b == 0x07 || b == 0x18 || b == 0x1a || b == 0x9c);
    }
    return true;
}

// Feeds `stream` in the given chunks to a fast and a reference copy of each
// tracker and compares them after every chunk; with a string open, the
// vector scan's answer whether the next chunk holds nothing past its end
// must be the byte walk's.
void check_chunks(const escape_scan::Variant &scan, std::string_view stream,
                  const std::vector<size_t> &lengths, std::string_view context) {
    TerminalModeTracker modes_fast, modes_ref, modes_both;
    EvictedStatusReport report_fast, report_ref, report_both;
    size_t at = 0;
    uint64_t seq = 0;
    for (size_t i = 0; at < stream.size(); ++i) {
        const std::string_view part = stream.substr(at, lengths[i % lengths.size()]);
        at += part.size();
        ++seq;
        // What lets the eviction's one pass serve both trackers.
        ASSERT_LE(scan.mode_event(part.data(), part.size()),
                  scan.report_event(part.data(), part.size()))
            << context << " through " << at;
        if (modes_ref.in_string()) {
            ASSERT_EQ(modes_ref.string_holds(part, scan), string_holds_bytewise(modes_ref, part))
                << context << " through " << at;
        }
        modes_fast.consume_with(scan, part);
        modes_ref.consume_bytewise(part);
        report_fast.consume_with(scan, seq, part);
        report_ref.consume_bytewise(seq, part);
        pty::scan_evicted(modes_both, report_both, seq, part, scan);
        ASSERT_EQ(modes_fast, modes_ref) << context << " through " << at;
        ASSERT_EQ(modes_both, modes_ref) << context << " through " << at;
        ASSERT_NO_FATAL_FAILURE(expect_same(report_fast, report_ref, context));
        ASSERT_NO_FATAL_FAILURE(expect_same(report_both, report_ref, context));
    }
}

std::string printable(std::string_view bytes) { return testing::PrintToString(std::string(bytes)); }

// Random output made of pieces that exercise the classification: text runs
// of any length (so everything lands at every block offset), control
// sequences acted on and passed over, open and abandoned ones, parameter
// runs past 64 and past 256 bytes, strings and their terminators (8-bit ST
// and the other C1 bytes included), long string payloads, the status
// report's sequences, and stray bytes below 0x20 and from 0x7F up.
std::string random_stream(std::mt19937 &rng) {
    static const std::string kPieces[] = {
        "\x1b",
        "[",
        "\x1b[",
        "?",
        ">",
        "<",
        "=",
        ";",
        "1",
        "1049",
        "2004",
        "2031",
        "h",
        "l",
        "u",
        "p",
        "m",
        "q",
        "!",
        "$",
        " ",
        "c",
        "]",
        "P",
        "X",
        "^",
        "_",
        "\\",
        "\x07",
        "\x18",
        "\x1a",
        "\n",
        "\x7f",
        "\x80",
        "\xc3\xa9",
        "\xff",
        "\x1b[38;5;196m",
        "\x1b[0m\r\n",
        "\x1b[?1049h",
        "\x1b[?1049l",
        "\x1b[?25l",
        "\x1b[?1;2004h",
        "\x1b[>1u",
        "\x1b[<u",
        "\x1b[=5;2u",
        "\x1b[!p",
        "\x1b"
        "c",
        "\x1b=",
        "\x1b>",
        "\x1b(B",
        "\x1b\x1b",
        "\x1b]0;title\x07",
        "\x1b]7501;state=busy\x07",
        "\x1b]7501;?\x07",
        "\x1b]7501;s\x1b\\",
        "\x1b]133;A\x07",
        "\x1b]133;A;x=1\x1b\\",
        "\x1b]75",
        "\x1b_Gf=100;AAAA",
        "\x1bP1$r0m\x1b\\",
        "\x9c",
        "\x9d",
        "\x90",
        "\x9b",
        "\x98",
        "\x9f",
        "\x84",
        "\xa0",
        "\xe2\x82\xac",
        "\x1b(",
        "\x1b ",
        "\x1b\n",
        "\x1b\x7f",
        "\x1b\x18",
        "\x1b\x9d",
        "\x1b#8",
        "\x1b_G\x9c",
        "\x1b[?1\x9d",
        "\x1bP1;2\x9c",
        "\x1bP1$q",
        "\x1b(\x9d",
    };
    std::uniform_int_distribution<size_t> piece(0, std::size(kPieces) - 1);
    std::uniform_int_distribution<int> kind(0, 19);
    std::string out;
    const size_t pieces = std::uniform_int_distribution<size_t>(1, 400)(rng);
    for (size_t i = 0; i < pieces; ++i) {
        switch (kind(rng)) {
        case 0: // text
            out.append(std::uniform_int_distribution<size_t>(1, 140)(rng), 'w');
            break;
        case 1: // a long parameter run, open or closed
            out += "\x1b[?";
            out.append(std::uniform_int_distribution<size_t>(50, 300)(rng), '9');
            break;
        case 2: { // a long string payload, open or closed
            static const char *const kIntros[] = {"\x1b]52;c;", "\x1b_G", "\x1bPq", "\x1bX"};
            out += kIntros[std::uniform_int_distribution<size_t>(0, 3)(rng)];
            out.append(std::uniform_int_distribution<size_t>(50, 300)(rng), 'A');
            break;
        }
        default:
            out += kPieces[piece(rng)];
            break;
        }
    }
    return out;
}

} // namespace

TEST(EvictedScans, RandomStreamsMatchTheReferences) {
    for (const int64_t target : runnable_targets()) {
        const escape_scan::Variant scan = escape_scan::variant_for(target);
        std::mt19937 rng(20'240'615);
        for (int round = 0; round < 300; ++round) {
            const std::string stream = random_stream(rng);
            // Chunk sizes mixing single bytes, sizes around a block and
            // large ones, cycled.
            std::vector<size_t> lengths;
            for (int i = 0; i < 8; ++i) {
                static const size_t kBounds[][2] = {{1, 9}, {60, 70}, {100, 700}, {1, 4'096}};
                const auto &b = kBounds[std::uniform_int_distribution<int>(0, 3)(rng)];
                lengths.push_back(std::uniform_int_distribution<size_t>(b[0], b[1])(rng));
            }
            ASSERT_NO_FATAL_FAILURE(check_chunks(scan, stream, {stream.size()},
                                                 std::string(escape_scan::target_name(target)) +
                                                     " whole " + printable(stream)));
            ASSERT_NO_FATAL_FAILURE(check_chunks(scan, stream, lengths,
                                                 std::string(escape_scan::target_name(target)) +
                                                     " split " + printable(stream)));
        }
    }
}

// Each sequence at every offset within and across a 64-byte block, whole
// and split inside it, followed by text or ending the bytes.
TEST(EvictedScans, SequencesAtEveryBlockOffset) {
    const std::string kSequences[] = {
        "\x1b[?1049h",
        "\x1b[?25l",
        "\x1b[38;5;12m",
        "\x1b[>1u",
        "\x1b[!p",
        "\x1b=",
        "\x1b"
        "c",
        "\x1b(B",
        "\x1b\x1b[?1h",
        "\x1b[1\x1b[?2004h",
        "\x1b[\x80?1h",
        "\x1b[?1\x07"
        "000h",
        "\x1b]0;t\x07",
        "\x1b]7501;s\x07",
        "\x1b]7501;s\x1b\\",
        "\x1b]133;A\x07",
        "\x1bP1$q\x1b\\x",
        "\x1b_Gabc\x18h",
        "\x1b_Gabc\x9ch",
        "\x1b_Gabc\x82\x1b[?1h",
        "\x1b(",
        "\x1b( B",
        "\x1b(\x9d"
        "2;t\x07",
        "\x1b\n=",
        "\x1b\x18=",
        "\x1b[?1\x18h",
        "\x1b[?1\x9d"
        "0;t\x07",
        "\x1b[?1\xa0h",
        "\x1b[?" + std::string(253, '1') + "h",
        "\x1b[?" + std::string(254, '1') + "h",
        "\x1b[?" + std::string(300, '1') + "h",
        "\x1b[?" + std::string(300, '1') + "m",
        "\x1b[?1049",
        "\x1b[",
        "\x1b",
    };
    for (const int64_t target : runnable_targets()) {
        const escape_scan::Variant scan = escape_scan::variant_for(target);
        for (const std::string &sequence : kSequences) {
            for (size_t offset = 0; offset <= 130; ++offset) {
                for (const size_t after : {size_t(0), size_t(1), size_t(70)}) {
                    const std::string stream =
                        std::string(offset, 'x') + sequence + std::string(after, 'h');
                    const std::string context =
                        std::string(escape_scan::target_name(target)) + " " + printable(stream);
                    ASSERT_NO_FATAL_FAILURE(check_chunks(scan, stream, {stream.size()}, context));
                    // Long parameter runs are cut near their ends and
                    // at a few points between.
                    for (size_t k = 1; k < sequence.size(); ++k) {
                        if (k >= 8 && k + 8 <= sequence.size() && k % 61 != 0) continue;
                        ASSERT_NO_FATAL_FAILURE(
                            check_chunks(scan, stream, {offset + k, stream.size()}, context));
                    }
                }
            }
        }
    }
}

} // namespace escape_scan_test
