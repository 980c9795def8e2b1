// Fingerprints of numbered lines: SipHash-1-3 against a plain reference of
// the algorithm (itself checked against SipHash-2-4's published vectors),
// the byte layouts of the line and screen hashes, and the join rule.
#include "screen_model/fingerprint.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace fingerprint_test {

using namespace screen_model::lines;

namespace {

// SipHash-c-d written straight from its definition: pad the message with
// zeros to one byte short of a multiple of eight, put the length's low byte
// last, and run every 8-byte little-endian word through c rounds.
uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// `c` is the number of rounds per message word and `d` the number at the end, so one function
// serves as both 2-4 and 1-3. The message is copied and padded, which is slow but easy to compare
// with the definition.
uint64_t reference(int c, int d, uint64_t k0, uint64_t k1, const std::vector<uint8_t> &message) {
    uint64_t v0 = k0 ^ 0x736f6d6570736575ull;
    uint64_t v1 = k1 ^ 0x646f72616e646f6dull;
    uint64_t v2 = k0 ^ 0x6c7967656e657261ull;
    uint64_t v3 = k1 ^ 0x7465646279746573ull;
    // Captures by reference, so each call advances v0 to v3 in place. The order of the statements
    // matters, as later ones use values changed by earlier ones.
    auto sip_round = [&] {
        v0 += v1;
        v2 += v3;
        v1 = rotl(v1, 13);
        v3 = rotl(v3, 16);
        v1 ^= v0;
        v3 ^= v2;
        v0 = rotl(v0, 32);
        v2 += v1;
        v0 += v3;
        v1 = rotl(v1, 17);
        v3 = rotl(v3, 21);
        v1 ^= v2;
        v3 ^= v0;
        v2 = rotl(v2, 32);
    };
    std::vector<uint8_t> m = message;
    // Stops one byte short of a full word, leaving room for the length. An empty message gets
    // seven zeros, and one of 15 bytes gets none.
    while (m.size() % 8 != 7)
        m.push_back(0);
    // The cast keeps the length modulo 256, as the algorithm asks.
    m.push_back(uint8_t(message.size()));
    for (size_t at = 0; at < m.size(); at += 8) {
        uint64_t w = 0;
        // Goes from the highest byte down, so that m[at] ends up in the lowest eight bits whatever
        // the byte order of the machine.
        for (int k = 7; k >= 0; --k)
            w = (w << 8) | m[at + size_t(k)];
        // The word goes into v3 before the rounds and into v0 after them; both are part of the
        // definition.
        v3 ^= w;
        for (int r = 0; r < c; ++r)
            sip_round();
        v0 ^= w;
    }
    // Separates the closing rounds from those for message words.
    v2 ^= 0xff;
    for (int r = 0; r < d; ++r)
        sip_round();
    return v0 ^ v1 ^ v2 ^ v3;
}

// The published test key 00 01 … 0f.
constexpr uint64_t kK0 = 0x0706050403020100ull;
// Key bytes 08 to 0f read as a little-endian word, which is why 0f stands at the top.
constexpr uint64_t kK1 = 0x0f0e0d0c0b0a0908ull;

// The bytes 00, 01, 02 and so on; the cast makes them start again at 00 after 255.
std::vector<uint8_t> counting(size_t n) {
    std::vector<uint8_t> m(n);
    for (size_t i = 0; i < n; ++i)
        m[i] = uint8_t(i);
    return m;
}

// Checks the padding, word order and rounds of the reference, on which the expected values of the
// later tests depend. Length 15 is the case that needs no zero padding.
TEST(SipHash, ReferenceMatchesPublishedSipHash24Vectors) {
    // Key 00..0f, message 00 01 … of the given length.
    const std::pair<size_t, uint64_t> vectors[] = {
        {0, 0x726fdb47dd0e0e31ull}, {1, 0x74f839c593dc67fdull},  {2, 0x0d6c8009d9a94f5aull},
        {3, 0x85676696d7fb7e2dull}, {15, 0xa129ca6149be45e5ull},
    };
    for (const auto &[length, expected] : vectors)
        EXPECT_EQ(reference(2, 4, kK0, kK1, counting(length)), expected) << "length " << length;
}

TEST(SipHash, OneThreeMatchesTheReferenceAtEveryLengthAndSplit) {
    // A fixed seed, so a failing split comes back on the next run.
    std::mt19937_64 rng(13);
    for (const auto &[k0, k1] :
         {std::pair<uint64_t, uint64_t>{kK0, kK1}, std::pair<uint64_t, uint64_t>{0, 0}}) {
        // Up to 64 bytes, so each remainder modulo 8 occurs with several counts of whole words
        // before it.
        for (size_t length = 0; length <= 64; ++length) {
            const std::vector<uint8_t> m = counting(length);
            const uint64_t expected = reference(1, 3, k0, k1, m);
            ASSERT_EQ(siphash13(m, k0, k1), expected) << "length " << length;
            // The same bytes fed in random pieces.
            SipHasher13 h(k0, k1);
            for (size_t at = 0; at < length;) {
                // Pieces are 0 to 10 bytes long, so there are empty writes as well as pieces that
                // cross a word boundary. An empty piece leaves `at` where it was and the loop
                // draws again.
                const size_t n = std::min<size_t>(rng() % 11, length - at);
                h.write(std::span(m.data() + at, n));
                at += n;
            }
            ASSERT_EQ(h.finish(), expected) << "length " << length;
        }
    }
    // The first entry of the widely used SipHash-1-3 table (key 00..0f,
    // empty message), as a check that the reference's 1-3 is the usual one.
    EXPECT_EQ(reference(1, 3, kK0, kK1, {}), 0xabac0158050fc4dcull);
}

TEST(SipHash, FinishLeavesTheHasherAsItWas) {
    SipHasher13 h;
    // Ten bytes are one whole word and two left over. finish has to pad a copy of that remainder,
    // or the k written later would follow padding instead of the j.
    h.write("abcdefghij");
    const uint64_t once = h.finish();
    EXPECT_EQ(h.finish(), once);
    h.write("k");
    EXPECT_EQ(h.finish(),
              siphash13(std::span(reinterpret_cast<const uint8_t *>("abcdefghijk"), 11)));
}

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Fingerprint, LineHashIsTheTextThenFf) {
    // The 24-byte text fills three words exactly, so its terminator starts a new one; the last
    // text has bytes above 7F.
    for (const std::string_view text :
         {"", "L1", "a line of exactly 24 byt", "\xc3\xa9t\xc3\xa9"}) {
        std::vector<uint8_t> m = bytes_of(text);
        m.push_back(0xFF);
        EXPECT_EQ(line_hash(text), reference(1, 3, 0, 0, m)) << text;
    }
    // The terminator keeps "ab" + "" apart from "a" + "b" in a sequence.
    EXPECT_NE(line_hash(""), siphash13({}));
}

TEST(Fingerprint, ScreenHashLayout) {
    const uint8_t wraps[] = {0, 1, 0};
    const ScreenRecord screen{0x1234, 0x0018, 0x0007, 0x0102, "abc\ndef\nghi", wraps};
    // Columns, rows, cursor column and cursor row, each as two bytes with the low one first:
    // 0x1234 becomes 34 12.
    std::vector<uint8_t> m = {0x34, 0x12, 0x18, 0x00, 0x07, 0x00, 0x02, 0x01};
    for (const char c : std::string_view("abc\ndef\nghi"))
        m.push_back(uint8_t(c));
    m.push_back(0xFF);
    // The number of wrap flags as eight little-endian bytes, written before the flags themselves.
    for (const uint8_t b : {3, 0, 0, 0, 0, 0, 0, 0})
        m.push_back(b);
    for (const uint8_t b : {0, 1, 0})
        m.push_back(b);
    EXPECT_EQ(hash_of(screen), reference(1, 3, 0, 0, m));

    // A flag is one byte, 0 or 1, whatever value the caller keeps.
    const uint8_t loud[] = {0, 7, 0};
    // Only the flags differ from `screen`: the 7 must hash as a 1.
    ScreenRecord same = screen;
    same.wraps = loud;
    EXPECT_EQ(hash_of(same), hash_of(screen));
}

TEST(Fingerprint, EveryFieldOfTheScreenCounts) {
    const uint8_t wraps[] = {0, 1};
    const uint8_t other_wraps[] = {1, 0};
    const uint8_t more_wraps[] = {0, 1, 0};
    const ScreenRecord base{80, 24, 3, 4, "ab", wraps};
    // Seven copies of the base, each changed in one place below. A field left out of the hash
    // would make its copy equal to the base.
    std::vector<ScreenRecord> changed(7, base);
    changed[0].cols = 81;
    changed[1].rows = 25;
    changed[2].cursor_col = 4;
    changed[3].cursor_row = 3;
    changed[4].text = "ab ";
    // A space at the end of the text counts too.
    changed[5].wraps = other_wraps;
    // The same number of flags in another order, while the next entry has one flag more.
    changed[6].wraps = more_wraps;
    for (size_t i = 0; i < changed.size(); ++i)
        EXPECT_NE(hash_of(changed[i]), hash_of(base)) << "field " << i;
}

TEST(Fingerprint, PrintHashesEachLine) {
    const std::vector<std::string> texts = {"L7", "L8", "a long line that wrapped"};
    const ScreenRecord screen{80, 24, 0, 2, "L7\nL8\n", {}};
    const Fingerprint f = print(texts, 7, 9, screen);
    EXPECT_EQ(f.lines, (std::vector<uint64_t>{line_hash("L7"), line_hash("L8"),
                                              line_hash("a long line that wrapped")}));
    EXPECT_EQ(f.first, 7u);
    EXPECT_EQ(f.end(), 10u);
    EXPECT_EQ(f.cursor_line, 9u);
    EXPECT_EQ(f.screen, hash_of(screen));
}

// Builds a fingerprint from line texts, with a plain number in place of the screen hash. Cases
// that do not name a screen share the value 1, so only their lines decide.
Fingerprint prints(uint64_t first, std::vector<std::string> texts, uint64_t screen = 1) {
    Fingerprint f;
    f.first = first;
    for (const std::string &t : texts)
        f.lines.push_back(line_hash(t));
    f.screen = screen;
    return f;
}

// Two prints join when the screens are equal, the line numbers they share have equal hashes, and
// the fresh one ends no earlier than the old one.
TEST(Fingerprint, JoinRule) {
    struct Case {
        const char *name;
        Fingerprint old_print, fresh;
        bool joins;
    };
    const Case cases[] = {
        {"same lines", prints(5, {"a", "b", "c"}), prints(5, {"a", "b", "c"}), true},
        {"screens differ", prints(5, {"a"}, 1), prints(5, {"a"}, 2), false},
        {"a line differs", prints(5, {"a", "b", "c"}), prints(5, {"a", "x", "c"}), false},
        {"fresh ends early", prints(5, {"a", "b", "c"}), prints(5, {"a", "b"}), false},
        {"fresh goes further", prints(5, {"a", "b"}), prints(5, {"a", "b", "c"}), true},
        {"fresh starts later", prints(5, {"a", "b", "c"}), prints(6, {"b", "c"}), true},
        {"fresh starts earlier", prints(5, {"b", "c"}), prints(4, {"a", "b", "c"}), true},
        {"shifted by one", prints(5, {"a", "b"}), prints(6, {"a", "b"}), false},
        {"no line in common", prints(5, {"a"}), prints(9, {"z"}), true},
        {"no line in common, screens differ", prints(5, {"a"}), prints(9, {"z"}, 2), false},
        {"no lines at all", prints(0, {}), prints(0, {}), true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(joins(c.old_print, c.fresh), c.joins) << c.name;
}

} // namespace

} // namespace fingerprint_test
