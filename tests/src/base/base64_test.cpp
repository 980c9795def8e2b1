#include "base/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

namespace base64_test {

namespace {

struct EncodeCase {
    std::string bytes;
    std::string text;
};

TEST(Base64Encode, StandardVectorsWithPadding) {
    const std::vector<EncodeCase> cases = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xfb\xff\xbf", 3), "+/+/"},
        {std::string("\0\0\0\0", 4), "AAAAAA=="},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(base64::encode(c.bytes), c.text) << c.text;
    }
}

TEST(Base64Encode, AppendsToExistingText) {
    std::string out = "b64:";
    const std::uint8_t bytes[] = {'h', 'i'};
    base64::encode_into(out, bytes);
    EXPECT_EQ(out, "b64:aGk=");
}

struct DecodeCase {
    std::string text;
    std::string bytes;        // when ok
    std::string_view message; // empty when ok
};

TEST(Base64Decode, AcceptsOnlyCanonicalText) {
    const std::string max_ok(base64::kMaxPtyInputBytes, 'x');
    const std::string one_over(base64::kMaxPtyInputBytes + 1, 'x');
    const std::vector<DecodeCase> cases = {
        {"", "", {}},
        {"QQ==", "A", {}},
        {"QUI=", "AB", {}},
        {"QUJD", "ABC", {}},
        {"+/+/", std::string("\xfb\xff\xbf", 3), {}},
        {base64::encode(max_ok), max_ok, {}},
        // Bad lengths.
        {"Q", "", base64::kPtyInputNotCanonical},
        {"QQ=", "", base64::kPtyInputNotCanonical},
        {"QUJDR", "", base64::kPtyInputNotCanonical},
        // Non-zero bits under the padding.
        {"QR==", "", base64::kPtyInputNotCanonical},
        {"QUJ=", "", base64::kPtyInputNotCanonical},
        {"QUJDQR==", "", base64::kPtyInputNotCanonical},
        // Characters outside the alphabet; '=' in the first or second place.
        {"Q===", "", base64::kPtyInputNonBase64Byte},
        {"====", "", base64::kPtyInputNonBase64Byte},
        {"QQ!=", "", base64::kPtyInputNonBase64Byte},
        {"QQ=!", "", base64::kPtyInputNonBase64Byte},
        {"QUJD QQ=", "", base64::kPtyInputNonBase64Byte},
        {"QUJ\n", "", base64::kPtyInputNonBase64Byte},
        {"QUJ-", "", base64::kPtyInputNonBase64Byte},
        {"QUJ_", "", base64::kPtyInputNonBase64Byte},
        {std::string("QU\0D", 4), "", base64::kPtyInputNonBase64Byte},
        {"QUJ\xc3", "", base64::kPtyInputNonBase64Byte},
        // Padding in the wrong place.
        {"QQ=A", "", base64::kPtyInputBadPadding},
        {"QQ==QQ==", "", base64::kPtyInputBadPadding},
        {"QUI=QUJD", "", base64::kPtyInputBadPadding},
        // Over the limit, checked before the padding bits.
        {base64::encode(one_over), "", base64::kPtyInputTooLong},
        {base64::encode(max_ok + "xyz"), "", base64::kPtyInputTooLong},
    };
    for (const auto &c : cases) {
        auto got = base64::decode(c.text);
        std::string label = c.text.substr(0, 16);
        if (c.message.empty()) {
            ASSERT_TRUE(got.has_value()) << label << ": " << got.error().text();
            EXPECT_EQ(*got, c.bytes) << label;
        } else {
            ASSERT_FALSE(got.has_value()) << label;
            EXPECT_EQ(got.error().kind(), error::Kind::InvalidData) << label;
            EXPECT_EQ(got.error().text(), c.message) << label;
        }
    }
}

TEST(Base64Decode, LimitCountsDecodedBytesQuadByQuad) {
    // 65,536 decoded bytes in 21,846 quads, the last one padded to one byte:
    // accepted. Two bytes in the last quad: over.
    std::string exact = base64::encode(std::string(base64::kMaxPtyInputBytes, '\x01'));
    ASSERT_TRUE(exact.ends_with("=="));
    EXPECT_TRUE(base64::decode(exact).has_value());
    std::string over = base64::encode(std::string(base64::kMaxPtyInputBytes + 1, '\x01'));
    ASSERT_TRUE(over.ends_with("="));
    EXPECT_EQ(base64::decode(over).error().text(), base64::kPtyInputTooLong);
    // A bad byte beyond the limit is never reached.
    std::string late_bad = base64::encode(std::string(base64::kMaxPtyInputBytes + 3, 'a'));
    late_bad += "!!!!";
    EXPECT_EQ(base64::decode(late_bad).error().text(), base64::kPtyInputTooLong);
    // A bad byte before the limit wins.
    std::string early_bad = "!!!!" + late_bad;
    EXPECT_EQ(base64::decode(early_bad).error().text(), base64::kPtyInputNonBase64Byte);
}

// Encoding then decoding gives the bytes back, for every remainder length.
TEST(Base64Decode, RoundTripsEveryLength) {
    std::mt19937 rng(7);
    for (std::size_t n = 0; n < 200; ++n) {
        std::string bytes(n, '\0');
        for (auto &b : bytes)
            b = char(rng());
        auto text = base64::encode(bytes);
        EXPECT_EQ(text.size(), base64::encoded_len(n));
        auto back = base64::decode(text);
        ASSERT_TRUE(back.has_value()) << n;
        EXPECT_EQ(*back, bytes);
    }
}

// Any short text over a small alphabet that includes '=' and a stray byte
// decodes exactly when some byte string encodes to it. The reference: full
// quads free of '=' and of stray bytes always encode three bytes, and the
// only other quads that can close a text are the encodings of one or two
// bytes, all of which are listed here.
TEST(Base64Decode, AcceptsExactlyTheEncodingsOfSomething) {
    std::set<std::string> short_tails;
    for (int a = 0; a < 256; ++a) {
        short_tails.insert(base64::encode(std::string(1, char(a))));
        for (int b = 0; b < 256; ++b) {
            short_tails.insert(base64::encode(std::string{char(a), char(b)}));
        }
    }
    auto plain_quad = [](std::string_view q) {
        return q.find_first_of("=!") == std::string_view::npos;
    };
    const char pool[] = {'A', 'Q', 'B', 'w', '/', '=', '!'};
    std::mt19937 rng(11);
    for (int i = 0; i < 50000; ++i) {
        std::string text(4 * (1 + rng() % 2), 'A');
        for (auto &ch : text)
            ch = pool[rng() % sizeof pool];
        bool expected = true;
        for (std::size_t q = 0; q < text.size(); q += 4) {
            std::string_view quad = std::string_view(text).substr(q, 4);
            bool last = q + 4 == text.size();
            expected =
                expected && (plain_quad(quad) || (last && short_tails.count(std::string(quad))));
        }
        auto got = base64::decode(text);
        ASSERT_EQ(got.has_value(), expected) << text;
        if (got.has_value()) {
            EXPECT_EQ(base64::encode(*got), text);
        }
    }
}

} // namespace

} // namespace base64_test
