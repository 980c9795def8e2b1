// The Unicode property tables and the grapheme break table: the character
// database's own break test run through the table, the properties of code
// points the print paths treat specially, the boundaries the break test does
// not cover (conjuncts, emoji modifiers), the tables' layout, and the
// generator reproducing the committed tables and refusing other data
// versions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/daemon.h"
#include "terminal/unicode.h"

extern char **environ;

namespace unicode_test {

namespace {

namespace fs = std::filesystem;
using unicode::BreakClass;
using unicode::props::Properties;

const fs::path kSourceDir = VD_SOURCE_DIR;
const fs::path kDataDir = "/usr/share/unicode";

std::string readFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A break test line such as "÷ 0061 × 0308 ÷ 0062 ÷": the code points and,
// between each two, whether a boundary lies there.
struct Sequence {
    std::vector<uint32_t> cps;
    std::vector<bool> boundaries;
};

Sequence parseSequence(const std::string &text) {
    Sequence seq;
    std::istringstream in(text);
    std::string token;
    bool expectMark = true;
    std::vector<bool> marks;
    while (in >> token) {
        if (expectMark) {
            marks.push_back(token == "÷");
        } else {
            seq.cps.push_back(uint32_t(std::stoul(token, nullptr, 16)));
        }
        expectMark = !expectMark;
    }
    // The marks before the first and after the last code point are always
    // boundaries; only the ones between code points are decisions.
    if (marks.size() >= 2) seq.boundaries.assign(marks.begin() + 1, marks.end() - 1);
    return seq;
}

// The boundaries the table gives, run over the whole sequence from state 0.
std::vector<bool> tableBoundaries(const std::vector<uint32_t> &cps) {
    std::vector<bool> out;
    uint8_t state = unicode::grapheme::kStartState;
    for (size_t i = 1; i < cps.size(); ++i) {
        out.push_back(unicode::grapheme::step(state, unicode::props::get(cps[i - 1]),
                                              unicode::props::get(cps[i])));
    }
    return out;
}

std::string render(const std::vector<uint32_t> &cps, const std::vector<bool> &boundaries) {
    std::string out = "÷";
    char hex[16];
    for (size_t i = 0; i < cps.size(); ++i) {
        std::snprintf(hex, sizeof hex, " %04X ", cps[i]);
        out += hex;
        out += i + 1 < cps.size() ? (boundaries[i] ? "÷" : "×") : "÷";
    }
    return out;
}

TEST(GraphemeBreakTable, FollowsTheCharacterDatabaseBreakTest) {
    const std::string text =
        readFile(kSourceDir / "tests/engine/terminal/data/GraphemeBreakTest.txt");
    ASSERT_FALSE(text.empty());
    // The committed test belongs to the data the tables were made from.
    const std::string header = text.substr(0, text.find('\n'));
    EXPECT_EQ(header, std::string("# GraphemeBreakTest-") + unicode::kUnicodeVersion + ".txt");

    // Where the table deliberately differs: an emoji modifier joins only a
    // modifier base, so it breaks from "a".
    const std::map<std::string, std::string> deviations = {
        {"÷ 0061 × 1F3FF ÷ 1F476 ÷", "÷ 0061 ÷ 1F3FF ÷ 1F476 ÷"},
        {"÷ 0061 × 1F3FF ÷ 1F476 × 200D × 1F6D1 ÷", "÷ 0061 ÷ 1F3FF ÷ 1F476 × 200D × 1F6D1 ÷"},
    };
    std::set<std::string> deviationsSeen;
    int run = 0, skipped = 0;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::string body = line.substr(0, line.find('#'));
        while (!body.empty() && std::isspace(static_cast<unsigned char>(body.back())))
            body.pop_back();
        if (body.empty()) continue;
        const Sequence seq = parseSequence(body);
        ASSERT_EQ(seq.boundaries.size() + 1, seq.cps.size()) << body;
        // Controls never reach printing.
        if (std::any_of(seq.cps.begin(), seq.cps.end(),
                        [](uint32_t cp) { return cp == 0x1 || cp == 0xA || cp == 0xD; })) {
            ++skipped;
            continue;
        }
        ++run;
        std::string want = body;
        if (auto it = deviations.find(body); it != deviations.end()) {
            want = it->second;
            deviationsSeen.insert(body);
        }
        EXPECT_EQ(render(seq.cps, tableBoundaries(seq.cps)), want) << "line: " << line;
    }
    // The whole file was read, not a prefix of it.
    EXPECT_EQ(run, 415);
    EXPECT_EQ(skipped, 187);
    EXPECT_EQ(deviationsSeen.size(), deviations.size());
}

// Boundaries the database's break test does not exercise: conjunct clusters
// (linker, consonant, the class-16 letters, ZWNJ ending a linker run), emoji
// modifiers on bases and on other pictographics, emoji ZWJ sequences with
// modifiers, regional indicator pairs and Hangul syllables.
TEST(GraphemeBreakTable, DecidesConjunctsModifiersAndPairs) {
    const char *cases[] = {
        // Consonant, linker, consonant: one conjunct, also through extend,
        // ZWJ and repeated linkers.
        "÷ 0915 × 094D × 0924 ÷",
        "÷ 0915 × 094D × 0924 × 094D × 092F ÷",
        "÷ 0915 × 0300 × 094D × 0924 ÷",
        "÷ 0915 × 094D × 0300 × 0924 ÷",
        "÷ 0915 × 094D × 200D × 0924 ÷",
        "÷ 0915 × 094D × 094D × 0924 ÷",
        "÷ 0995 × 09CD × 09B7 ÷",
        // No linker: consonants stay apart, whatever extends them.
        "÷ 0915 ÷ 0924 ÷",
        "÷ 0915 × 0300 ÷ 0924 ÷",
        "÷ 0915 × 200D ÷ 0924 ÷",
        // ZWNJ joins like extend but ends the linker run.
        "÷ 0915 × 094D × 200C ÷ 0924 ÷",
        // A linker before a consonant joins it even without a consonant
        // before the linker.
        "÷ 0061 × 094D × 0924 ÷",
        "÷ 094D × 0924 ÷",
        // The class-16 letters: like any letter, except before a consonant.
        "÷ 1CF5 × 0915 ÷",
        "÷ 1CF6 × 0924 ÷",
        "÷ 11A3A × 0995 ÷",
        "÷ 1CF5 ÷ 0061 ÷",
        "÷ 0061 ÷ 1CF5 ÷",
        "÷ 11A3A ÷ 0061 ÷",
        // A linker of another script is plain extend.
        "÷ 0915 × 0F84 ÷ 0924 ÷",
        // Emoji modifiers join a modifier base only.
        "÷ 1F44D × 1F3FB ÷",
        "÷ 1F600 ÷ 1F3FB ÷",
        "÷ 2764 ÷ 1F3FF ÷",
        "÷ 0061 ÷ 1F3FB ÷",
        "÷ 1F3FB ÷ 1F3FB ÷",
        // ZWJ sequences with skin tones and presentation selectors.
        "÷ 1F468 × 1F3FB × 200D × 1F469 × 1F3FD ÷",
        "÷ 2764 × FE0F × 200D × 1F525 ÷",
        "÷ 0061 × 200D ÷ 1F525 ÷",
        // Regional indicators pair up from the start of the run.
        "÷ 1F1E6 × 1F1E7 ÷ 1F1E8 × 1F1E9 ÷ 1F1EA ÷",
        // Hangul syllable sequences.
        "÷ 1100 × 1161 × 11A8 ÷ AC00 ÷",
        "÷ AC00 × 11A8 × 11A8 ÷ 1100 × AC01 ÷",
    };
    for (const char *c : cases) {
        const Sequence seq = parseSequence(c);
        EXPECT_EQ(render(seq.cps, tableBoundaries(seq.cps)), c);
    }
}

// What printing asks of a cell: its cluster run from state 0, then the pair
// of its last code point and the new one.
TEST(GraphemeBreakTable, JoinsTheClusterOfACell) {
    struct Case {
        uint32_t base;
        std::vector<uint32_t> extra;
        uint32_t cp;
        bool breaks;
    } cases[] = {
        {0x1F1E6, {}, 0x1F1E7, false},
        {0x1F1E6, {0x1F1E7}, 0x1F1E8, true},
        {0x0915, {0x094D}, 0x0924, false},
        {0x0915, {0x094D, 0x200C}, 0x0924, true},
        {0x0915, {0x094D, 0x0924}, 0x094D, false},
        {0x1F468, {0x200D}, 0x1F469, false},
        {0x1F468, {0x1F3FB, 0x200D}, 0x1F469, false},
        {0x0061, {0x200D}, 0x1F469, true},
        {0x0061, {}, 0x0301, false},
        {0x0061, {0x0301}, 0x0062, true},
        {0x1100, {0x1161}, 0x11A8, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(unicode::grapheme::breaksAfterCluster(c.base, c.extra, c.cp), c.breaks)
            << std::hex << "U+" << c.base << " (+" << c.extra.size() << ") then U+" << c.cp;
    }
    EXPECT_TRUE(unicode::grapheme::breaksFrom('a', 'b'));
    EXPECT_FALSE(unicode::grapheme::breaksFrom('a', 0x0301));
    EXPECT_FALSE(unicode::grapheme::breaksFrom(0x1F44D, 0x1F3FB));
    EXPECT_TRUE(unicode::grapheme::breaksFrom(0x1F600, 0x1F3FB));
}

TEST(UnicodeProperties, GivesWidthFlagClassAndPresentation) {
    struct Case {
        uint32_t cp;
        unsigned width;
        bool zeroWidthInCluster;
        BreakClass cls;
        bool presentationBase;
    } cases[] = {
        {0x0301, 0, true, BreakClass::Extend, false},
        {0x094D, 0, true, BreakClass::ConjunctLinker, false},
        {0x0915, 1, false, BreakClass::ConjunctConsonant, false},
        {0x1100, 2, false, BreakClass::HangulL, false},
        {0x1160, 0, true, BreakClass::HangulV, false},
        {0x11A8, 0, true, BreakClass::HangulT, false},
        {0xAC00, 2, false, BreakClass::HangulLV, false},
        {0xAC01, 2, false, BreakClass::HangulLVT, false},
        {0x200C, 0, true, BreakClass::ZeroWidthNonJoiner, false},
        {0x200D, 0, true, BreakClass::ZeroWidthJoiner, false},
        {0x2764, 1, false, BreakClass::ExtendedPictographic, true},
        {0x1F1E6, 1, false, BreakClass::RegionalIndicator, false},
        {0x1F3FB, 2, false, BreakClass::EmojiModifier, false},
        {0x1F44D, 2, false, BreakClass::EmojiModifierBase, true},
        {0x1F600, 2, false, BreakClass::ExtendedPictographic, false},
        {0xFE0F, 0, true, BreakClass::Extend, false},
        {0x1CF5, 1, false, BreakClass::LetterBeforeConsonant, false},
        // Beyond the named ones: a prepend that the class-16 letter
        // overrides, a wide mark that stays zero width, spacing marks that
        // add no width in a cluster, defaults of unassigned code points.
        {0x11A3A, 1, false, BreakClass::LetterBeforeConsonant, false},
        {0x0600, 0, false, BreakClass::Prepend, false},
        {0x3099, 0, true, BreakClass::Extend, false},
        {0x0903, 1, true, BreakClass::SpacingMark, false},
        {0x4E00, 2, false, BreakClass::Other, false},
        {0x3FFFD, 2, false, BreakClass::Other, false},
        {0x0378, 1, false, BreakClass::Other, false},
        {0x1FFFD, 1, false, BreakClass::ExtendedPictographic, false},
        {0x0041, 1, false, BreakClass::Other, false},
        {0x0023, 1, false, BreakClass::Other, true},
        {0x00A9, 1, false, BreakClass::ExtendedPictographic, true},
        {0x10FFFF, 1, false, BreakClass::Other, false},
        {0x10EEEE, 1, false, BreakClass::Other, false},
        {0x1FFFFF, 1, false, BreakClass::Other, false},
    };
    for (const Case &c : cases) {
        const uint16_t word = unicode::props::get(c.cp);
        SCOPED_TRACE(testing::Message() << std::hex << "U+" << c.cp << " word 0x" << word);
        EXPECT_EQ(unicode::props::width(word), c.width);
        EXPECT_EQ(unicode::props::zeroWidthInCluster(word), c.zeroWidthInCluster);
        EXPECT_EQ(unicode::props::breakClass(word), c.cls);
        EXPECT_EQ(unicode::props::emojiPresentationBase(word), c.presentationBase);
    }
}

TEST(UnicodeProperties, LaysOutThreeStagesAndTheBreakTable) {
    ASSERT_EQ(Properties::stage2Entries % Properties::kBlockEntries, 0u);
    ASSERT_LE(Properties::stage2Entries, 65536u);
    for (size_t i = 0; i < Properties::kStage1Entries; ++i) {
        ASSERT_EQ(Properties::stage1[i] % Properties::kBlockEntries, 0u) << i;
        ASSERT_LE(Properties::stage1[i] + Properties::kBlockEntries, Properties::stage2Entries)
            << i;
    }
    for (size_t i = 0; i < Properties::stage2Entries; ++i)
        ASSERT_LT(Properties::stage2[i], Properties::stage3Entries) << i;
    // Every block of stage2 is used, every word of stage3 is reachable and
    // distinct, and a word has no bits beyond the presentation base.
    std::set<uint16_t> blocks(std::begin(Properties::stage1), std::end(Properties::stage1));
    EXPECT_EQ(blocks.size(), Properties::stage2Entries / Properties::kBlockEntries);
    std::set<uint16_t> indexes(Properties::stage2, Properties::stage2 + Properties::stage2Entries);
    EXPECT_EQ(indexes.size(), Properties::stage3Entries);
    std::set<uint16_t> words;
    for (size_t i = 0; i < Properties::stage3Entries; ++i) {
        const uint16_t w = Properties::stage3[i];
        EXPECT_TRUE(words.insert(w).second) << "duplicate word " << w;
        EXPECT_EQ(w & ~0x1FFu, 0u) << w;
        EXPECT_LE(unicode::props::width(w), 2u) << w;
        EXPECT_LE(unsigned(unicode::props::breakClass(w)), 17u) << w;
    }
    // The break table never carries a state past 4, from any index, so a
    // state read back from it always stays inside the table.
    for (size_t i = 0; i < unicode::grapheme::kBreakTableBytes; ++i)
        ASSERT_LE(unicode::grapheme::nextState(unicode::grapheme::breakTable[i]), 4) << i;
    // The index is state + 8 * earlier + 256 * later.
    const uint16_t zwj = unicode::props::get(0x200D), pict = unicode::props::get(0x1F6D1);
    EXPECT_EQ(unicode::grapheme::entry(2, zwj, pict),
              unicode::grapheme::breakTable[2 + 8 * 9 + 256 * 11]);
    EXPECT_FALSE(unicode::grapheme::isBoundary(unicode::grapheme::entry(2, zwj, pict)));
    EXPECT_TRUE(unicode::grapheme::isBoundary(unicode::grapheme::entry(0, zwj, pict)));
}

// The interpreter the generator tests look for and run: the system's, not
// whichever `python3` comes first on the path (a version manager's shim
// there took seconds to start each run under load).
const char *const kPython = "/usr/bin/python3";

// Runs `python3 args...` to its end with standard error in `errPath`.
int runPython(const std::vector<std::string> &args, const std::string &errPath) {
    std::vector<std::string> argv = {kPython};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> cargv;
    for (auto &a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, kPython, &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

const char *const kGeneratorInputs[] = {
    "auxiliary/GraphemeBreakProperty.txt",
    "EastAsianWidth.txt",
    "extracted/DerivedGeneralCategory.txt",
    "IndicSyllabicCategory.txt",
    "Scripts.txt",
    "emoji/emoji-data.txt",
    "emoji/emoji-variation-sequences.txt",
};

bool haveGeneratorInputs() {
    if (::access(kPython, X_OK) != 0) return false;
    for (const char *name : kGeneratorInputs)
        if (!fs::exists(kDataDir / name)) return false;
    return true;
}

TEST(UnicodeTablesGenerator, ReproducesTheCommittedTables) {
    if (!haveGeneratorInputs()) GTEST_SKIP() << "no character database under " << kDataDir;
    test_support::TempDir tmp("vd-unicode");
    const std::string out = tmp / "unicode_tables.cpp", err = tmp / "stderr";
    ASSERT_EQ(runPython({(kSourceDir / "scripts/gen-unicode-tables").string(), "--data",
                         kDataDir.string(), "--output", out},
                        err),
              0)
        << readFile(err);
    const std::string committed = readFile(kSourceDir / "engine/terminal/unicode_tables.cpp");
    ASSERT_FALSE(committed.empty());
    EXPECT_TRUE(readFile(out) == committed)
        << "engine/terminal/unicode_tables.cpp differs from what scripts/gen-unicode-tables "
           "makes of "
        << kDataDir;
}

// Each input whose header names another version is refused, and nothing is
// written.
TEST(UnicodeTablesGenerator, RefusesDataOfAnotherVersion) {
    if (!haveGeneratorInputs()) GTEST_SKIP() << "no character database under " << kDataDir;
    struct Case {
        const char *file;
        const char *from;
        const char *to;
        const char *message;
    } cases[] = {
        {"EastAsianWidth.txt", "EastAsianWidth-15.0.0.txt", "EastAsianWidth-15.1.0.txt",
         "header names version 15.1.0, expected 15.0.0"},
        {"auxiliary/GraphemeBreakProperty.txt", "GraphemeBreakProperty-15.0.0.txt",
         "GraphemeBreakProperty-14.0.0.txt", "header names version 14.0.0, expected 15.0.0"},
        {"emoji/emoji-data.txt", "Emoji Version 15.0", "Emoji Version 15.1",
         "header names emoji version 15.1, expected 15.0"},
        {"Scripts.txt", "# Scripts-15.0.0.txt", "# Scripts", "header names no version"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        test_support::TempDir tmp("vd-unicode");
        const fs::path data = tmp / "data";
        for (const char *name : kGeneratorInputs) {
            fs::create_directories((data / name).parent_path());
            if (std::string(name) != c.file) fs::create_symlink(kDataDir / name, data / name);
        }
        std::string text = readFile(kDataDir / c.file);
        const size_t at = text.find(c.from);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, std::strlen(c.from), c.to);
        std::ofstream(data / c.file, std::ios::binary) << text;

        const std::string out = tmp / "unicode_tables.cpp", err = tmp / "stderr";
        EXPECT_EQ(runPython({(kSourceDir / "scripts/gen-unicode-tables").string(), "--data",
                             data.string(), "--output", out},
                            err),
                  1);
        EXPECT_NE(readFile(err).find(c.message), std::string::npos) << readFile(err);
        EXPECT_NE(readFile(err).find(c.file), std::string::npos) << readFile(err);
        EXPECT_FALSE(fs::exists(out));
    }
}

} // namespace

} // namespace unicode_test
