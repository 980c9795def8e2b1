// The base64 module: the encoder, the decoder that is padded exactly when
// the value ends in "=", the strict padded decoder and the chunked one,
// each bounded by its output.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "lib/base64.h"
#include "support/effort.h"

namespace base64_test {

namespace {

// Runs fixed tables, generated texts and damaged texts through the base64 functions and compares
// bytes, sizes and errors. Strings go in through bytes() as spans with a length, so embedded NULs
// and high bytes survive. encoded() supplies valid padded text for the later round trips. The
// chunked decoder is driven by streamed(), which keeps one decoder for all chunks, while
// reference() works out the answer group by group with decodePadded(); the random test demands
// that the two agree.
std::span<const uint8_t> bytes(const std::string &s) {
    // The span borrows the string's storage, so a temporary argument is valid only until the end
    // of the full expression that makes the call.
    return {reinterpret_cast<const uint8_t *>(s.data()), s.size()};
}

TEST(StrictBase64, Table) {
    // Leftover bits by example: "aA" is 011010 000000, so after the byte 0x68 ("h") four zero bits
    // remain and it passes. "aG" is 011010 000110, which leaves 0110 and is refused. "aGk" ends in
    // 100100 and leaves 00, while "aGl" ends in 100101 and leaves 01.
    const struct {
        std::string in;
        std::optional<std::string> out;
    } cases[] = {
        {"", ""},
        {"aGk=", "hi"},
        {"aGk", "hi"},
        {"aA==", "h"},
        {"aA", "h"},
        {"aGVsbG8gd29ybGQ=", "hello world"},
        {"aGVsbG8gd29ybGQ", "hello world"},
        {"////", "\xff\xff\xff"},
        {"+/+/", "\xfb\xff\xbf"},
        // Length and padding form.
        {"a", std::nullopt},
        {"aGk=a", std::nullopt},
        {"aGk", "hi"},
        {"aG=", std::nullopt},
        {"a===", std::nullopt},
        {"====", std::nullopt},
        {"aGk==", std::nullopt},
        {"a=Gk", std::nullopt},
        {"aA=A", std::nullopt},
        // Leftover bits must be zero.
        {"aG", std::nullopt},
        {"aGl", std::nullopt},
        {"aB==", std::nullopt},
        {"aGm=", std::nullopt},
        // Outside the alphabet, white space included.
        {"aG k", std::nullopt},
        {"aGk\n", std::nullopt},
        {"a-_k", std::nullopt},
        {"aGk!", std::nullopt},
        {std::string("aG\0k", 4), std::nullopt},
    };
    for (const auto &c : cases) {
        // Larger than the longest result in the table (11 bytes), so a refusal can only concern
        // the form of the text, not the room.
        std::array<uint8_t, 64> out{};
        auto r = lib::base64::decode(bytes(c.in), out);
        // Fatal on purpose: past this line r and c.out are known to agree, so both can be
        // dereferenced below.
        ASSERT_EQ(r.ok(), c.out.has_value()) << c.in;
        if (!r) {
            EXPECT_EQ(r.error(), lib::Error::InvalidFormat) << c.in;
            continue;
        }
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(out.data()), *r), *c.out) << c.in;
        // The size worked out beforehand must equal the count decode() returned, with or without
        // padding: 16 characters ending in "=" and the same 15 without it both give 11.
        auto size = lib::base64::decodedSize(bytes(c.in));
        ASSERT_TRUE(size.ok());
        EXPECT_EQ(*size, *r) << c.in;
    }
}

TEST(StrictBase64, OutputBoundIsCheckedBeforeWriting) {
    // The text decodes to the five bytes of "hello". Its first group alone would fit in four
    // bytes, so a decoder that noticed the bound late would have replaced the first three nines.
    std::array<uint8_t, 4> out{9, 9, 9, 9};
    auto r = lib::base64::decode(bytes("aGVsbG8="), std::span(out).first(4));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), lib::Error::OutputTooSmall);
    EXPECT_EQ(out, (std::array<uint8_t, 4>{9, 9, 9, 9}));
    // Five bytes are enough although the text has two groups: the last, padded group needs room
    // for its two real bytes, not for three.
    std::array<uint8_t, 5> exact{};
    EXPECT_EQ(*lib::base64::decode(bytes("aGVsbG8="), exact), 5u);
}

TEST(StrictBase64, SizeFromLengthAlone) {
    // 2732 characters are 683 groups of three bytes, 2049 in all.
    EXPECT_EQ(*lib::base64::decodedSize(bytes(std::string(2732, 'A'))), 2049u);
    // 682 full groups give 2046 bytes; the closing group adds two with one "=", or one with two.
    EXPECT_EQ(*lib::base64::decodedSize(bytes(std::string(2728, 'A') + "AAA=")), 2047u + 1);
    EXPECT_EQ(*lib::base64::decodedSize(bytes(std::string(2728, 'A') + "AA==")), 2047u);
    // 2733 leaves one character over, and its six bits cannot make a byte.
    EXPECT_FALSE(lib::base64::decodedSize(bytes(std::string(2733, 'A'))).ok());
}

// Every byte value survives a round trip through a reference encoder, in
// both forms.
TEST(StrictBase64, RoundTripsEveryByte) {
    static const char *kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Runs through every remainder of the length by three, so full groups and both kinds of
    // padding occur.
    for (size_t len = 0; len < 300; ++len) {
        std::string plain;
        // 37 is odd, so i * 37 takes all 256 values in any 256 consecutive positions; from length
        // 256 on, each text holds every byte value.
        for (size_t i = 0; i < len; ++i)
            plain += char((i * 37 + len) & 0xFF);
        std::string padded;
        for (size_t i = 0; i < len; i += 3) {
            // The inner cast matters where char is signed: without it a byte such as 0xFF would be
            // sign-extended and set bits outside its place. Bytes missing from the last group stay
            // zero in v, which gives the zero leftover bits that decode() insists on.
            uint32_t v = uint32_t(uint8_t(plain[i])) << 16;
            if (i + 1 < len) v |= uint32_t(uint8_t(plain[i + 1])) << 8;
            if (i + 2 < len) v |= uint8_t(plain[i + 2]);
            padded += kAlphabet[(v >> 18) & 63];
            padded += kAlphabet[(v >> 12) & 63];
            padded += i + 1 < len ? kAlphabet[(v >> 6) & 63] : '=';
            padded += i + 2 < len ? kAlphabet[v & 63] : '=';
        }
        // With no "=" present, find() returns npos and substr() keeps the whole text, so for
        // lengths divisible by three both forms are the same.
        std::string unpadded = padded.substr(0, padded.find('='));
        std::vector<uint8_t> out(len + 1);
        for (const std::string *form : {&padded, &unpadded}) {
            auto r = lib::base64::decode(bytes(*form), out);
            ASSERT_TRUE(r.ok()) << *form;
            ASSERT_EQ(std::string(reinterpret_cast<const char *>(out.data()), *r), plain) << len;
        }
    }
}

} // namespace

namespace {

std::string text(std::span<const uint8_t> b) {
    return std::string(reinterpret_cast<const char *>(b.data()), b.size());
}

std::string encoded(const std::string &plain) {
    // Sized exactly by encodedSize(), so the encoder has no slack and must report that it filled
    // the whole string.
    std::string out(lib::base64::encodedSize(plain.size()), '\0');
    auto r = lib::base64::encode(bytes(plain), std::span<char>(out));
    // EXPECT rather than ASSERT, because the fatal macros return without a value and so cannot be
    // used in a function that returns one.
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(*r, out.size());
    return out;
}

TEST(Base64Encoder, VectorsAndEveryLengthRoundTrips) {
    EXPECT_EQ(encoded(""), "");
    // 0x66 is 011001 10; the two bits left are filled up to 100000, which gives the values 25 and
    // 32, "Z" and "g".
    EXPECT_EQ(encoded("f"), "Zg==");
    EXPECT_EQ(encoded("fo"), "Zm8=");
    EXPECT_EQ(encoded("foo"), "Zm9v");
    EXPECT_EQ(encoded("foobar"), "Zm9vYmFy");
    EXPECT_EQ(encoded("text/plain text/html\n"), "dGV4dC9wbGFpbiB0ZXh0L2h0bWwK");
    // The bits fall into 62, 63, 62, 63, so both symbols that are neither letter nor digit appear.
    EXPECT_EQ(encoded(std::string("\xfb\xff\xbf", 3)), "+/+/");
    // Lengths around the encoder's six-byte step, every byte value in play.
    std::mt19937 rng(7);
    for (size_t len = 0; len < 200; ++len) {
        std::string plain(len, '\0');
        for (auto &c : plain)
            c = char(rng());
        const std::string b64 = encoded(plain);
        // Exactly the plain length, so both decoders must manage without a spare byte; at length 0
        // they get an empty span.
        std::vector<uint8_t> out(len);
        auto padded = lib::base64::decodePadded(bytes(b64), out);
        ASSERT_TRUE(padded.ok()) << len;
        ASSERT_EQ(text({out.data(), *padded}), plain) << len;
        auto strict = lib::base64::decode(bytes(b64), out);
        ASSERT_TRUE(strict.ok()) << len;
        ASSERT_EQ(text({out.data(), *strict}), plain) << len;
    }
}

TEST(Base64PaddedDecoder, Table) {
    // Differs from decode() in two ways: a length that is not a multiple of four is refused even
    // without "=", and leftover bits are ignored. In "aGl=" the last value is 100101; its top four
    // bits complete 0x69 ("i") and the low 01 is dropped.
    const struct {
        std::string in;
        std::optional<std::string> out;
    } cases[] = {
        {"", ""},
        {"aGk=", "hi"},
        {"aA==", "h"},
        {"aGVsbG8=", "hello"},
        {"dGV4dC9wbGFpbg==", "text/plain"},
        {"Lg==", "."},
        // Bits under the padding are not looked at.
        {"aGl=", "hi"},
        // Unpadded or cut groups.
        {"aGk", std::nullopt},
        {"a", std::nullopt},
        {"aGVsbG8", std::nullopt},
        // "=" only closing the last group.
        {"a===", std::nullopt},
        {"====", std::nullopt},
        {"aG=k", std::nullopt},
        {"aGk=aGk=", std::nullopt},
        {"=aGk", std::nullopt},
        // Outside the alphabet, white space included.
        {"aG k", std::nullopt},
        {"aGk\n", std::nullopt},
        {"a-_k", std::nullopt},
        {std::string("aG\0k", 4), std::nullopt},
    };
    for (const auto &c : cases) {
        std::array<uint8_t, 64> out{};
        auto r = lib::base64::decodePadded(bytes(c.in), out);
        ASSERT_EQ(r.ok(), c.out.has_value()) << c.in;
        if (!r) {
            EXPECT_EQ(r.error(), lib::Error::InvalidFormat) << c.in;
            continue;
        }
        EXPECT_EQ(text({out.data(), *r}), *c.out) << c.in;
    }
}

// Each decoder and the encoder, handed a buffer one byte too short for
// their result, refuse without writing into it.
TEST(Base64, EveryCodecRefusesAShortOutputWithoutWriting) {
    const std::string value = "aGVsbG8gd29ybGQh"; // 12 bytes
    // Sixteen bytes cover the largest need here, the encoder's 12 / 3 * 4.
    std::array<uint8_t, 16> guard;
    // Refills the whole array before each call, so that one codec's result cannot hide or spoil
    // the next one's.
    auto shortBy1 = [&](size_t need) {
        guard.fill(0xEE);
        return std::span<uint8_t>(guard.data(), need - 1);
    };
    // Looks at all 16 bytes, not just the span handed out, so a write just past the short span
    // shows up too.
    auto untouched = [&] {
        for (uint8_t g : guard)
            if (g != 0xEE) return false;
        return true;
    };
    auto r1 = lib::base64::decode(bytes(value), shortBy1(12));
    EXPECT_EQ(r1.error(), lib::Error::OutputTooSmall);
    EXPECT_TRUE(untouched());
    auto r2 = lib::base64::decodePadded(bytes(value), shortBy1(12));
    EXPECT_EQ(r2.error(), lib::Error::OutputTooSmall);
    EXPECT_TRUE(untouched());
    lib::base64::QuantumDecoder q;
    auto r3 = q.decode(bytes(value), shortBy1(12));
    EXPECT_EQ(r3.error(), lib::Error::OutputTooSmall);
    EXPECT_TRUE(untouched());
    // The refused chunk must not leave part of a group behind in the decoder.
    EXPECT_EQ(q.held(), 0u);
    auto r4 = lib::base64::encode(bytes("hello world!"), shortBy1(16));
    EXPECT_EQ(r4.error(), lib::Error::OutputTooSmall);
    EXPECT_TRUE(untouched());
}

// Feeds `chunks` through one decoder; none when a chunk is refused or a
// group is left unfinished at the end.
std::optional<std::string> streamed(const std::vector<std::string> &chunks) {
    lib::base64::QuantumDecoder q;
    std::string out;
    for (const auto &c : chunks) {
        // Asked of the decoder before each chunk, as characters already held can complete a group:
        // with "b" held, the three characters "G8=" yield two bytes.
        std::vector<uint8_t> buf(q.maxDecoded(c.size()));
        auto r = q.decode(bytes(c), buf);
        if (!r) return std::nullopt;
        // maxDecoded() is an upper bound; the actual count may be lower, so only *r bytes are
        // taken.
        EXPECT_LE(*r, buf.size());
        out += text({buf.data(), *r});
    }
    // decode() is not told which chunk is the last, so the caller has to ask held() to notice a
    // text that stops inside a group.
    if (q.held() != 0) return std::nullopt;
    return out;
}

TEST(Base64QuantumDecoder, CarriesGroupsAcrossChunks) {
    // {"aG=", "="} gives "h" although "G" leaves the bits 0110: like decodePadded(), this decoder
    // ignores them.
    const struct {
        std::vector<std::string> chunks;
        std::optional<std::string> out;
    } cases[] = {
        {{"aGVs", "bG8="}, "hello"},
        {{"aGVsb", "G8="}, "hello"},
        {{"a", "G", "V", "s", "b", "G", "8", "="}, "hello"},
        {{"aGVsbG", "8", "="}, "hello"},
        {{"", "aGk=", ""}, "hi"},
        // A padded group may end a chunk, and the next chunk starts afresh.
        {{"aGk=", "aGk="}, "hihi"},
        {{"aG=", "="}, "h"},
        // Nothing may follow a padded group within its chunk.
        {{"aGk=aGk="}, std::nullopt},
        {{"aG", "k=a"}, std::nullopt},
        // "=" third needs "=" fourth; never first or second.
        {{"aG=", "k"}, std::nullopt},
        {{"a="}, std::nullopt},
        {{"="}, std::nullopt},
        {{"aGk!"}, std::nullopt},
        {{"aG", "\n"}, std::nullopt},
        // An unfinished group at the end.
        {{"aGk"}, std::nullopt},
    };
    for (const auto &c : cases) {
        // Brackets show where the cuts were, as in "[aG][k=a]"; an empty chunk prints as "[]".
        std::string label;
        for (const auto &s : c.chunks)
            label += "[" + s + "]";
        EXPECT_EQ(streamed(c.chunks), c.out) << label;
    }
}

// Whole-text reference for a text cut into chunks: every four-character
// group decodes on its own, and a padded group must end its chunk.
std::optional<std::string> reference(const std::string &t, const std::vector<size_t> &cuts) {
    if (t.size() % 4 != 0) return std::nullopt;
    std::string out;
    for (size_t g = 0; g < t.size(); g += 4) {
        const std::string group = t.substr(g, 4);
        std::array<uint8_t, 3> buf;
        auto r = lib::base64::decodePadded(bytes(group), buf);
        if (!r) return std::nullopt;
        // A cut is the offset at which the next chunk starts, so a group ends its chunk when g + 4
        // is a cut or the end of the text.
        const bool endsChunk =
            g + 4 == t.size() || std::find(cuts.begin(), cuts.end(), g + 4) != cuts.end();
        // Fewer than three bytes means the group was padded. "aGk=aGk=" cut at 4 gives "hihi";
        // uncut, its first group is refused here.
        if (*r < 3 && !endsChunk) return std::nullopt;
        out += text({buf.data(), *r});
    }
    return out;
}

TEST(Base64QuantumDecoder, AgreesWithWholeTextOnRandomCuts) {
    // A fixed seed makes the same texts, damage and cuts come up on each run.
    std::mt19937 rng(11);
    const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const int rounds = test_support::scaled(4000, 10);
    for (int round = 0; round < rounds; ++round) {
        std::string plain(rng() % 64, '\0');
        for (auto &c : plain)
            c = char(rng());
        std::string t = encoded(plain);
        // Half the texts damaged: a stray byte, a "=", a dropped or an
        // extra character.
        if (rng() % 2 && !t.empty()) {
            const size_t at = rng() % t.size();
            switch (rng() % 4) {
            case 0:
                // The literal has five characters before its terminator, so the index stays within
                // them.
                t[at] = "!= \n-"[rng() % 5];
                break;
            case 1:
                t[at] = '=';
                break;
            case 2:
                // Dropping or adding one character leaves a length that is not a multiple of four,
                // so both sides must refuse.
                t.erase(at, 1);
                break;
            default:
                t.insert(at, 1, alphabet[rng() % 64]);
                break;
            }
        }
        std::vector<size_t> cuts;
        // Cuts are ascending and strictly inside the text, so no chunk is empty unless the text
        // itself is.
        for (size_t i = 1; i < t.size(); ++i)
            if (rng() % 5 == 0) cuts.push_back(i);
        std::vector<std::string> chunks;
        size_t from = 0;
        for (size_t cut : cuts) {
            chunks.push_back(t.substr(from, cut - from));
            from = cut;
        }
        // The remainder, or the whole text when there are no cuts.
        chunks.push_back(t.substr(from));
        ASSERT_EQ(streamed(chunks), reference(t, cuts)) << t;
        // In one chunk the stream is exactly the padded decoder.
        std::vector<uint8_t> buf(t.size());
        auto whole = lib::base64::decodePadded(bytes(t), buf);
        auto one = streamed({t});
        ASSERT_EQ(one.has_value(), whole.ok()) << t;
        if (one) {
            ASSERT_EQ(*one, text({buf.data(), *whole})) << t;
        }
        // Compares the text itself instead of remembering whether it was damaged, since a
        // replacement may put back the character already there, such as "=" on "=".
        if (t == encoded(plain)) {
            ASSERT_EQ(one, plain);
        }
    }
}

} // namespace

} // namespace base64_test
