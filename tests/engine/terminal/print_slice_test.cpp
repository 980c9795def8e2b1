// The run paths of printing against the reference: random runs printed with
// printSlice on one terminal and code point by code point with print on an
// identical one must leave the same pages byte for byte (cells, row marks,
// store reference counts, hyperlink and grapheme map entries), the same
// cursor and the same previous character. Edge tables pin the behaviours
// the property test reaches only by chance.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/list_integrity.h"
#include "support/row_dump.h"
#include "support/terminal_fixture.h"
#include "terminal/print_scan.h"
#include "terminal/terminal.h"
#include "terminal/unicode.h"

namespace print_slice_test {

using terminal::Screen;
using terminal::Terminal;
using terminal::page::Cell;
using terminal::page::Row;
using test_support::TestTerminal;
namespace mode_bit = terminal::mode_bit;
namespace charsets = terminal::charsets;

namespace {

// Random draws that depend on the seed alone. The standard fixes the output of mt19937_64, and the
// plain modulo avoids the library distributions, whose results differ between implementations, so
// a seed names the same case everywhere.
class Rng {
  public:
    explicit Rng(uint64_t seed) : g_(seed) {}
    // The bound must not be zero, since it is used as a divisor.
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(g_() % n); }
    // True about once in one_in draws, so chance(1) is always true and chance(8) is the rarer
    // event.
    bool chance(uint32_t one_in) { return below(one_in) == 0; }
    // Both ends are included: between(1, 3) is 1 + below(3), which gives 1, 2 or 3. The bounds
    // must satisfy lo <= hi, because lo one above hi would make the divisor zero.
    uint32_t between(uint32_t lo, uint32_t hi) { return lo + below(hi - lo + 1); }

  private:
    std::mt19937_64 g_;
};

// One code point of the kinds agents print, weighted towards text.
uint32_t randomCodepoint(Rng &r) {
    // Twenty equally likely buckets, so a group's weight is its number of case labels: six of
    // twenty for ASCII text, two for ideographs, one for each other kind. Bucket 19 falls to the
    // default.
    switch (r.below(20)) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
        return r.between(0x20, 0x7E);
    case 6:
        return r.between(0xA0, 0xFF);
    case 7:
    case 8:
        return r.between(0x4E00, 0x9FFF);
    case 9:
        return r.chance(2) ? r.between(0xAC00, 0xD7A3)
                           : std::array<uint32_t, 3>{0x1100, 0x1160, 0x11A8}[r.below(3)];
    case 10:
        return r.between(0x1F600, 0x1F64F);
    case 11:
        return std::array<uint32_t, 8>{0x2764,  0x231A,  0x1F44D, 0x1F468,
                                       0x1F469, 0x1F3FB, 0x1F3FF, 0x263A}[r.below(8)];
    case 12:
        return std::array<uint32_t, 4>{0xFE0E, 0xFE0F, 0x200D, 0x200C}[r.below(4)];
    case 13:
        return r.between(0x300, 0x36F);
    case 14:
        return std::array<uint32_t, 5>{0x915, 0x94D, 0x930, 0x1CF5, 0x903}[r.below(5)];
    case 15:
        return r.between(0x1F1E6, 0x1F1FF);
    case 16:
        // One draw in four gives the placeholder that marks its row, the rest give control codes.
        // Zero is left out of the range.
        return r.chance(4) ? 0x10EEEE : r.between(0x01, 0x1F);
    case 17:
        return r.between(0x391, 0x3C9);
    case 18:
        return r.between(0x2500, 0x257F);
    default:
        return r.between(0x410, 0x44F);
    }
}

// The length is 1 to max_len, so a run is not empty, and max_len must be at least 1 for the draw
// to be valid.
std::vector<uint32_t> randomRun(Rng &r, size_t max_len) {
    std::vector<uint32_t> run(r.between(1, static_cast<uint32_t>(max_len)));
    // Long stretches of one kind as well as mixtures.
    const int style = static_cast<int>(r.below(4));
    // Drawn whichever style was chosen, although just style 2 uses it. Moving or skipping this
    // draw would shift the later ones and change what a given seed stands for.
    const uint32_t fixed = randomCodepoint(r);
    for (auto &c : run) {
        // Style 0 is pure printable ASCII, the form that runSeed can also send down the byte path.
        // Style 1 is ideographs with about one interruption in eight, style 2 repeats one code
        // point in about a third of the places, and style 3 is a free mixture.
        if (style == 0)
            c = r.between(0x20, 0x7E);
        else if (style == 1)
            c = r.chance(8) ? randomCodepoint(r) : r.between(0x4E00, 0x4EFF);
        else if (style == 2 && r.chance(3))
            c = fixed;
        else
            c = randomCodepoint(r);
    }
    return run;
}

// One time in three the cursor goes back to the default style. Otherwise each attribute is chosen
// independently, so the result can still be the default. The small palettes make the same style
// come up again, which exercises shared references.
void setStyle(Screen &s, Rng &r) {
    terminal::style::Style st;
    if (!r.chance(3)) {
        if (r.chance(2)) st.fg_color = terminal::style::Style::Color::palette(uint8_t(r.below(16)));
        if (r.chance(3)) st.bg_color = terminal::style::Style::Color::palette(uint8_t(r.below(8)));
        if (r.chance(4)) st.flags = terminal::style::Style::Flags::bold;
    }
    // The field is set first and manualStyleUpdate then makes the cursor's style_id follow it.
    // Printing between the two steps would use the old id.
    s.cursor.style = st;
    (void)s.manualStyleUpdate();
}

// Half the calls end the link, even when none is open. The other half start one of three
// addresses, so the same address can be met again by later cells.
void setLink(Screen &s, Rng &r) {
    if (r.chance(2)) {
        s.endHyperlink();
        return;
    }
    static const char *kUris[] = {"https://a.test/", "https://b.test/x", "file:///tmp/c"};
    (void)s.startHyperlink(kUris[r.below(3)], std::nullopt);
}

// setCursorPos counts from 1 and takes the row first, whereas cursor.x and cursor.y count from 0.
// Hence the ranges start at 1 and include the last row and column.
void moveSomewhere(Terminal &t, Rng &r, uint16_t max_row) {
    t.setCursorPos(static_cast<uint16_t>(r.between(1, max_row)),
                   static_cast<uint16_t>(r.between(1, t.cols)));
}

// Brings a terminal into a random state with print alone, so two terminals
// prepared from one seed are identical. Returns the run to print.
std::vector<uint32_t> prepare(TestTerminal &t, uint64_t seed, std::string &about) {
    // Both terminals replay the same draws from their own generator. Any draw added, removed or
    // reordered below gives existing seeds a different meaning, including the kept ones.
    Rng r(seed);
    Screen &s = t.screen();
    // Let the active area straddle two pages now and then.
    if (r.chance(4)) {
        // Adds between half a screen and 600 rows, so that a page boundary can fall at varied
        // places within the active area.
        const uint64_t want = s.pages.total_rows + r.between(t->rows / 2, 600);
        while (s.pages.total_rows < want)
            if (!s.pages.grow().ok()) break;
        // Growing the list moves the active area, so the cursor has to be reloaded before anything
        // is printed or cleared through its row and cell pointers.
        s.cursorReload();
    }
    const bool cluster = !r.chance(3);
    t->setModeBit(mode_bit::kGraphemeCluster, cluster);

    // Prior cells: styled, coloured, wide, clustered, linked.
    const int rounds = static_cast<int>(r.below(8));
    // Zero to seven rounds; with zero the run may meet a blank screen. Style and link carry over
    // from one round to the next unless they are drawn again.
    for (int k = 0; k < rounds; ++k) {
        moveSomewhere(*t, r, t->rows);
        if (r.chance(2)) setStyle(s, r);
        if (r.chance(3)) setLink(s, r);
        // Up to two screen widths, so earlier content can itself wrap and leave marks on the rows.
        // A failed print ends the run, and does so at the same point in both terminals.
        for (uint32_t c : randomRun(r, t->cols * 2))
            if (!t->print(c).ok()) break;
        if (r.chance(3)) {
            // Background-colour cells.
            moveSomewhere(*t, r, t->rows);
            auto &p = s.cursor.page_pin->node->restore();
            // Keeps the cleared span inside the row: with 10 columns and the cursor at x 7 it is 1
            // to 3 cells long.
            const uint16_t n = static_cast<uint16_t>(r.between(1, t->cols - s.cursor.x));
            s.clearCells(p, s.cursor.page_row, {s.cursor.page_cell, n});
        }
    }
    // A page close to a full style set.
    if (r.chance(6)) {
        // 125 different colours, one per printed cell. The red part is k itself, which stays
        // distinct below 256, so the styles differ even where k * 7 wraps round, as 37 * 7 = 259
        // does to 3.
        for (int k = 0; k < 125; ++k) {
            s.cursor.style = {};
            s.cursor.style.fg_color =
                terminal::style::Style::Color::rgb({uint8_t(k), uint8_t(seed), uint8_t(k * 7)});
            (void)s.manualStyleUpdate();
            (void)t->print('s');
        }
    }
    // A hyperlink map near 80 %: linked cells up to a few short of it.
    if (r.chance(5)) {
        (void)s.startHyperlink("https://fill.test/", std::nullopt);
        auto &p = s.cursor.page_pin->node->restore();
        // Stops zero to five entries short of the load limit, so the run under test may cross the
        // limit at its start or a few cells in.
        const uint32_t target = p.hyperlink_map.max_load - r.below(6);
        for (int k = 0; k < 400; ++k) {
            // Fetched again on each pass, because printing can carry the cursor on to another page
            // or replace the present one. The bound of 400 ends the loop when the target isn't
            // reached.
            auto &q = s.cursor.page_pin->node->restore();
            if (q.hyperlink_map.count(q.memory) >= target) break;
            (void)t->print('h');
        }
        // Half the time the link stays open, so that the run itself may add entries to the nearly
        // full map.
        if (r.chance(2)) s.endHyperlink();
    }

    t->setModeBit(mode_bit::kWraparound, !r.chance(6));
    t->setModeBit(mode_bit::kInsert, r.chance(8));
    if (r.chance(3)) {
        // Left is at most cols - 2 and right is between left and cols - 1, so a region may be a
        // single column wide. Writing the fields directly leaves the cursor where it is, and the
        // later move can put it outside the margins.
        const uint16_t left = static_cast<uint16_t>(r.below(t->cols - 1));
        t->scrolling_region.left = left;
        t->scrolling_region.right = static_cast<uint16_t>(r.between(left, t->cols - 1));
    }
    static const charsets::Charset kSets[] = {charsets::Charset::utf8, charsets::Charset::ascii,
                                              charsets::Charset::british,
                                              charsets::Charset::dec_special};
    if (r.chance(3)) s.charset.charsets[0] = kSets[r.below(4)];
    // The shift applies to one code point: the optional print at the end of the preparation if
    // there is one, otherwise the first of the run.
    if (r.chance(8)) {
        s.charset.charsets[2] = kSets[r.below(4)];
        s.charset.single_shift = charsets::Slot::g2;
    }
    // Placed after the filling and the margins, so the run starts at a random spot. The optional
    // print must come last, or this move would take the cursor away from the state that print
    // left.
    moveSomewhere(*t, r, t->rows);
    if (r.chance(2)) setStyle(s, r);
    if (r.chance(3)) setLink(s, r);
    if (r.chance(4)) (void)t->print(randomCodepoint(r)); // maybe pending wrap, maybe a cluster

    // Serves as the failure message and also as a check: runSeed compares the two descriptions, so
    // preparation that went two ways is noticed before the run is blamed.
    std::ostringstream o;
    o << "seed " << seed << " cols " << t->cols << " rows " << t->rows << " cluster " << cluster
      << " wrap " << t->modeBit(mode_bit::kWraparound) << " insert "
      << t->modeBit(mode_bit::kInsert) << " margins " << t->scrolling_region.left << "-"
      << t->scrolling_region.right << " cursor " << s.cursor.x << "," << s.cursor.y << " pending "
      << s.cursor.pending_wrap << " style " << s.cursor.style_id << " link "
      << s.cursor.hyperlink_id;
    about = o.str();
    // Up to three screen widths, 240 code points on 80 columns, so a run can fill rows and wrap
    // more than once.
    return randomRun(r, t->cols * 3);
}

std::string hexRun(const std::vector<uint32_t> &run) {
    std::ostringstream o;
    o << std::hex;
    for (uint32_t c : run)
        o << c << ' ';
    return o.str();
}

// Everything printing may touch, compared between the fast and the
// reference terminal. Empty when they agree.
std::string difference(Terminal &fast, Terminal &ref) {
    Screen &a = fast.activeScreen();
    Screen &b = ref.activeScreen();
    // The collected text also acts as a flag. Raw page memory is compared just while nothing has
    // been written yet, so a cursor or cell difference is reported in readable form and not
    // followed by a vague one about stores.
    std::ostringstream o;
    if (a.cursor.x != b.cursor.x || a.cursor.y != b.cursor.y ||
        a.cursor.pending_wrap != b.cursor.pending_wrap)
        o << "cursor " << a.cursor.x << "," << a.cursor.y << "/" << a.cursor.pending_wrap << " vs "
          << b.cursor.x << "," << b.cursor.y << "/" << b.cursor.pending_wrap << "\n";
    if (a.cursor.style_id != b.cursor.style_id || a.cursor.hyperlink_id != b.cursor.hyperlink_id)
        o << "cursor references differ\n";
    // The comparison tells an absent character from a zero, but the message prints both as 0, so a
    // report of "0 vs 0" means that one side has none.
    if (fast.previous_char != ref.previous_char)
        o << "previous char " << std::hex << fast.previous_char.value_or(0) << " vs "
          << ref.previous_char.value_or(0) << std::dec << "\n";
    if (a.pages.total_rows != b.pages.total_rows) o << "total rows differ\n";
    auto *na = a.pages.first;
    auto *nb = b.pages.first;
    // Walks the two lists in step and stops at the end of the shorter one; the check after the
    // loop reports the page left over.
    for (int index = 0; na && nb; na = na->next, nb = nb->next, ++index) {
        const auto &pa = na->restore();
        const auto &pb = nb->restore();
        // Pages of different shape are reported and skipped, since the comparisons below use the
        // first page's rows, columns and length for both.
        if (pa.size.rows != pb.size.rows || pa.memory_len != pb.memory_len) {
            o << "page " << index << " shape differs\n";
            continue;
        }
        for (uint16_t y = 0; y < pa.size.rows; ++y) {
            const Row *ra = pa.getRow(y);
            const Row *rb = pb.getRow(y);
            bool same = ra->raw == rb->raw;
            // Starts just when the row headers agree and stops at the first differing cell,
            // because one difference is enough to dump both rows.
            for (uint16_t x = 0; same && x < pa.size.cols; ++x)
                same = pa.getCells(ra)[x] == pb.getCells(rb)[x];
            if (!same)
                o << "page " << index << " row " << y << "\nfast:\n"
                  << test_support::dumpRow(pa, ra) << "reference:\n"
                  << test_support::dumpRow(pb, rb);
        }
        // Store contents, reference counts and map layouts.
        if (o.tellp() == 0 && std::memcmp(pa.memory, pb.memory, pa.memory_len) != 0)
            o << "page " << index << " stores differ\n";
    }
    if (na || nb) o << "page counts differ\n";
    return o.str();
}

struct Geometry {
    uint16_t cols, rows;
};

void runSeed(uint64_t seed) {
    static const Geometry kSizes[] = {{10, 6}, {13, 8}, {40, 10}, {80, 24}, {3, 4}};
    // The seed also picks the size: 521 % 5 is 1, which gives 13 by 8. Adding or reordering sizes
    // changes the case behind each kept seed.
    const Geometry g = kSizes[seed % 5];
    TestTerminal fast(g.cols, g.rows);
    TestTerminal ref(g.cols, g.rows);
    std::string about;
    const auto run = prepare(fast, seed, about);
    std::string about_ref;
    (void)prepare(ref, seed, about_ref);
    ASSERT_EQ(about, about_ref);
    // The terminals must agree before the run as well, otherwise a later difference would say
    // nothing about printSlice.
    ASSERT_EQ(difference(*fast, *ref), "") << "before printing, " << about;

    // Runs of printable ASCII also take the byte form the stream's ASCII
    // path uses, when its conditions hold.
    const Screen &fs = fast.screen();
    // Read after the preparation and before the run, since printing uses up a pending single shift
    // and would change the answer.
    const bool bytes_allowed = fast->status_display == terminal::StatusDisplay::main &&
                               fast->modeBit(mode_bit::kWraparound) &&
                               !fast->modeBit(mode_bit::kInsert) && !fs.charset.single_shift;
    const bool ascii =
        std::all_of(run.begin(), run.end(), [](uint32_t c) { return c >= 0x20 && c < 0x7F; });
    // Built for any run, so larger code points are cut to their low byte here. Those bytes aren't
    // used, because the byte form is taken just when the whole run is ASCII.
    std::vector<uint8_t> bytes(run.begin(), run.end());
    // Even seeds take the byte form where it is allowed. Odd seeds send the same sort of run
    // through printSlice, so ASCII text exercises both entries.
    const auto fast_status = bytes_allowed && ascii && seed % 2 == 0
                                 ? fast->printSliceBatched(std::span<const uint8_t>(bytes))
                                 : fast->printSlice(run);
    lib::Status ref_status;
    for (uint32_t c : run)
        if (ref_status = ref->print(c); !ref_status.ok()) break;
    // Success or failure must match, not the kind of error. The states are compared after a
    // failure too, so both ways must stop at the same code point.
    ASSERT_EQ(fast_status.ok(), ref_status.ok()) << about;
    const std::string diff = difference(*fast, *ref);
    ASSERT_EQ(diff, "") << about << "\nrun " << hexRun(run);
    // Checking one terminal is enough, as the other has just been found identical to it.
    const auto problems = test_support::terminalIntegrity(*fast);
    ASSERT_TRUE(problems.empty()) << test_support::describe(problems) << about;
}

// Seeds that once found a difference stay here.
constexpr uint64_t kKeptSeeds[] = {19, 80, 235, 521};

TEST(PrintSlice, MatchesPrintingOneCodePointAtATime) {
    for (uint64_t seed : kKeptSeeds) {
        SCOPED_TRACE(seed);
        runSeed(seed);
        // An ASSERT inside runSeed returns from runSeed alone. This check stops the loop, so the
        // first failing seed is the one reported.
        if (HasFatalFailure()) return;
    }
    // The sweep includes the kept seeds again, since they all lie below 3000. Running them first
    // makes a known case fail early.
    for (uint64_t seed = 1; seed <= 3000; ++seed) {
        SCOPED_TRACE(seed);
        runSeed(seed);
        if (HasFatalFailure()) return;
    }
}

TEST(PrintSliceScan, VectorScansMatchTheScalarForms) {
    Rng r(7);
    for (int round = 0; round < 2000; ++round) {
        // Lengths 0 to 69 cover the empty input, inputs too short for a vector and leftover tails
        // after full ones.
        const size_t n = r.below(70);
        std::vector<uint64_t> cells(n);
        // Most cells carry style 5 with random bits from bit 2 upwards, which the mask should
        // ignore. About one in twelve is a bare 0 to 3 without the style, which ends the prefix at
        // a random place.
        for (auto &c : cells)
            c = r.chance(12) ? r.below(4)
                             : (uint64_t{5} << Cell::kStyleShift) | r.below(1u << 20) << 2;
        const uint64_t mask = Cell::kTagMask | Cell::kStyleMask;
        const uint64_t pattern = uint64_t{5} << Cell::kStyleShift;
        EXPECT_EQ(terminal::print_scan::matchingPrefix(cells.data(), n, mask, pattern),
                  terminal::print_scan::scalar::matchingPrefix(cells.data(), n, mask, pattern));

        std::vector<uint32_t> cps(n);
        // Mostly 0x10 to 0xFF; one in twenty comes from below 0x400, which brings in values that
        // don't fit a byte.
        for (auto &c : cps)
            c = r.chance(20) ? r.below(0x400) : r.between(0x10, 0xFF);
        EXPECT_EQ(terminal::print_scan::latinPrefix(cps.data(), n),
                  terminal::print_scan::scalar::latinPrefix(cps.data(), n));

        std::vector<uint8_t> bytes(n);
        for (auto &b : bytes)
            b = uint8_t(r.below(256));
        std::vector<uint64_t> got(n), want(n);
        terminal::print_scan::fillFromBytes(got.data(), bytes.data(), n, 0xABC0000000000000);
        terminal::print_scan::scalar::fillFromBytes(want.data(), bytes.data(), n,
                                                    0xABC0000000000000);
        EXPECT_EQ(got, want);
        // Reuses the buffers on purpose of comparison: they hold the byte fill with other top
        // bits, so an element that the vector form skipped would keep its old value and differ
        // from the scalar result.
        terminal::print_scan::fillFromCodepoints(got.data(), cps.data(), n, 0x1230000000000000);
        terminal::print_scan::scalar::fillFromCodepoints(want.data(), cps.data(), n,
                                                         0x1230000000000000);
        EXPECT_EQ(got, want);
    }
}

// Fixed situations the run paths must get right, each against print.
struct Situation {
    const char *name;
    std::vector<uint32_t> before; // printed with print first
    uint16_t row, col;            // then the cursor goes here (1-based)
    bool link;                    // with a hyperlink on the cursor
    std::vector<uint32_t> run;
};

TEST(PrintSlice, SituationsMatchPrint) {
    // Ten characters match the ten columns of the terminals below, so this run ends with a pending
    // wrap. Eleven put the last one on the second row.
    const std::vector<uint32_t> row10(10, 'x');
    const std::vector<Situation> cases = {
        {"exact fill ends pending", {}, 1, 1, false, row10},
        {"exact fill then one more wraps", {}, 1, 1, false, std::vector<uint32_t>(11, 'y')},
        {"stops at a wide character", {0x4E00}, 1, 1, false, {'a', 'b', 'c', 'd'}},
        {"stops at a spacer tail", {'a', 0x4E00}, 1, 1, false, {'p', 'q', 'r'}},
        {"wide pairs then the edge", {}, 1, 2, false, {0x4E00, 0x4E01, 0x4E02, 0x4E03, 0x4E04}},
        {"wide over aligned wide", {0x4E00, 0x4E01, 0x4E02}, 1, 1, false, {0x4E10, 0x4E11, 0x4E12}},
        {"wide over shifted wide", {'a', 0x4E00, 0x4E01}, 1, 1, false, {0x4E10, 0x4E11}},
        {"linked over linked", {}, 1, 1, true, std::vector<uint32_t>(30, 'm')},
        {"mixed widths", {}, 1, 1, false, {'a', 0x4E00, 'b', 0x4E01, 'c', 0x4E02, 'd', 0x4E03}},
        {"hyperlinked narrow run", {}, 1, 1, true, std::vector<uint32_t>(25, 'l')},
        {"hyperlinked wide run", {}, 1, 1, true, std::vector<uint32_t>(12, 0x4E00)},
        {"combining mark after the run", {}, 1, 1, false, {'e', 0x301, 'f'}},
        {"joiner after a pending wrap",
         {},
         1,
         1,
         false,
         {'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 0x1F468, 0x200D, 0x1F469}},
    };
    // Each situation runs with and without clustering, because joiners and combining marks take
    // different routes in the two modes.
    for (bool cluster : {false, true}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (cluster ? " clustering" : ""));
            // On 10 columns the run of 30 fills three of the four rows exactly and 25 ends in
            // mid-row. Five wide characters from column 2 fill columns 2 to 9 with four, leaving
            // the fifth a single column.
            TestTerminal fast(10, 4);
            TestTerminal ref(10, 4);
            for (TestTerminal *t : {&fast, &ref}) {
                (*t)->setModeBit(mode_bit::kGraphemeCluster, cluster);
                Screen &s = t->screen();
                // A style other than the default makes each printed cell hold a style reference,
                // so the comparison covers the counts as well.
                s.cursor.style.flags = terminal::style::Style::Flags::italic;
                ASSERT_TRUE(s.manualStyleUpdate().ok());
                for (uint32_t cp : c.before)
                    ASSERT_TRUE((*t)->print(cp).ok());
                (*t)->setCursorPos(c.row, c.col);
                // Opened after the earlier cells are printed, so just the run's cells carry the
                // link.
                if (c.link) {
                    ASSERT_TRUE(s.startHyperlink("https://x.test/", "k").ok());
                }
            }
            // Twice over the same cells: the second pass meets what the
            // first one wrote (links, wide pairs).
            for (int pass = 0; pass < 2; ++pass) {
                // Both cursors go back to the start on each pass, so the second run covers the
                // cells of the first and its wrap state isn't carried over.
                fast->setCursorPos(c.row, c.col);
                ref->setCursorPos(c.row, c.col);
                ASSERT_TRUE(fast->printSlice(c.run).ok());
                for (uint32_t cp : c.run)
                    ASSERT_TRUE(ref->print(cp).ok());
            }
            // Compared once, after both passes, so the result includes the references that the
            // second pass gave back and took again.
            EXPECT_EQ(difference(*fast, *ref), "");
            const auto problems = test_support::terminalIntegrity(*fast);
            EXPECT_TRUE(problems.empty()) << test_support::describe(problems);
        }
    }
}

TEST(PrintSlice, HyperlinkedRunFillsTheMapToItsLoadThenPrintGrowsThePage) {
    TestTerminal t(80, 24);
    Screen &s = t.screen();
    ASSERT_TRUE(s.startHyperlink("https://grow.test/", std::nullopt).ok());
    const auto &before = s.cursor.page_pin->node->restore();
    // Copied into locals before printing, because growth may replace the page that the reference
    // names. The page is fetched again through the cursor afterwards.
    const uint32_t cells_before = before.capacity.hyperlink_cells;
    const uint32_t load = before.hyperlink_map.max_load;
    // More linked cells than the map takes at its present size.
    std::vector<uint32_t> run(load + 30, 'k');
    ASSERT_TRUE(t->printSlice(run).ok());
    const auto &after = s.cursor.page_pin->node->restore();
    EXPECT_GT(after.capacity.hyperlink_cells, cells_before);
    // One entry per printed cell shows that growth in the middle of the run lost no link and that
    // no cell was entered twice.
    EXPECT_EQ(after.hyperlink_map.count(after.memory), run.size());
    EXPECT_LE(after.hyperlink_map.count(after.memory), after.hyperlink_map.max_load);
    const auto problems = test_support::terminalIntegrity(*t);
    EXPECT_TRUE(problems.empty()) << test_support::describe(problems);
}

} // namespace

} // namespace print_slice_test
